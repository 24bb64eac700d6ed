#include "cli/cli.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "build_info.hpp"
#include "cli/sign_manifest.hpp"
#include "core/canonical.hpp"
#include "core/secret.hpp"
#include "core/version.hpp"
#include "front/access_log.hpp"
#include "front/http_server.hpp"
#include "platform/console.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/accounts.hpp"
#include "service/data_dir.hpp"
#include "service/file_cache.hpp"
#include "service/launchers.hpp"
#include "service/passwords.hpp"
#include "service/releases.hpp"
#include "service/service.hpp"
#include "service/signing_key.hpp"
#include "storage/migrate.hpp"
#include "storage/open_storage.hpp"
#include "storage/postgres_storage.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::server {
namespace {

constexpr const char* USAGE =
    "usage: kelo-server <command> [options]\n"
    "\n"
    "commands:\n"
    "  init --data <dir> --url https://<host>[:<port>]/authapi [--host <name or IP>]... [--fonts <dir>]\n"
    "       [--database <uri>]\n"
    "      create a data directory: signing key, TLS key and self-signed certificate\n"
    "      (for the URL's host, or the --host names), the four font files (from\n"
    "      <dir>, or Debian's DejaVu and Droid fonts) and profile.json, the trust\n"
    "      profile that launchers are built with; with --database, also prepare\n"
    "      that database and store the fonts in it\n"
    "  serve --data <dir> [--database <uri>] [--listen <address>:<port>] [--name <text>]\n"
    "        [--token-ttl <seconds>] [--ticket-ttl <seconds>] [--threads <n>] [--quiet] [--log <file>]\n"
    "        [--trust-proxy <address>]... [--admin-listen <address>:<port>] [--cache-max <size>]\n"
    "        [--launcher-min <version>] [--drain <seconds>] [--log-max <size>] [--log-keep <n>]\n"
    "        [--io-threads <n>] [--max-connections <n>]\n"
    "      run the account server until stopped; the default address is\n"
    "      127.0.0.1 with the port of the profile's URL; login tokens last 3600\n"
    "      and download tickets 1800 seconds unless told otherwise; --threads sets\n"
    "      the password hashing threads and --io-threads the threads that carry\n"
    "      the connections (each one per core the process may use),\n"
    "      --max-connections the open connections in all (as many as the open-file\n"
    "      limit leaves room for; the caps per address and network follow it),\n"
    "      --log writes the access log to a file rotated at --log-max (10M)\n"
    "      keeping --log-keep older files (3; standard error otherwise), --trust-proxy\n"
    "      names a proxy whose connections begin with a PROXY protocol v2 header,\n"
    "      --admin-listen serves /metrics over plain HTTP (off by default),\n"
    "      --cache-max bounds the file cache (500M, 20G; the files used longest\n"
    "      ago go first), --launcher-min refuses download tickets to launchers\n"
    "      older than that release number (they are told to update; without it\n"
    "      every launcher that sends a release number is served); GET /ready\n"
    "      answers 200 while the storage answers in\n"
    "      time and 503 otherwise (for load balancers); SIGTERM or Ctrl+C stops\n"
    "      after the requests in progress, waiting --drain seconds (20) at most\n"
    "      (a second one stops at once), and SIGHUP reopens the --log file; the\n"
    "      name, which launchers show, is 1 to 100 bytes of UTF-8 text without\n"
    "      control characters; the data directory and its database must be private\n"
    "      to their owner (chmod 700 and 600, as init makes them)\n"
    "  user add <name> --data <dir> [--database <uri>] [--password-stdin]\n"
    "      create an account; the password is read from standard input (never\n"
    "      from the command line)\n"
    "  user password <name> --data <dir> [--database <uri>] [--password-stdin]\n"
    "      give an account a new password, read from standard input; its login\n"
    "      tokens and download tickets end at once\n"
    "  user ban <name> --data <dir> [--database <uri>]\n"
    "  user unban <name> --data <dir> [--database <uri>]\n"
    "      ban an account, or reinstate it (which also lifts a lock-out)\n"
    "  user logout <name> --data <dir> [--database <uri>]\n"
    "      end every login token and unspent download ticket of an account now\n"
    "  user rename <name> <new name> --data <dir> [--database <uri>]\n"
    "      rename an account (3 to 16 ASCII letters, digits or \"_\", not taken\n"
    "      by another account in any case); its sessions stay\n"
    "  user remove <name> --data <dir> [--database <uri>]\n"
    "      erase an account with its login tokens, download tickets, login\n"
    "      records and the rate-limit entries that name it or its addresses;\n"
    "      says what went; its id is never given again\n"
    "  user show <name> --data <dir> [--database <uri>]\n"
    "      show an account: state, created, last login, locked until\n"
    "  user list --data <dir> [--database <uri>] [--match <text>] [--limit <n>]\n"
    "      list the accounts with their state, by name; --match keeps those whose\n"
    "      name contains the text (ignoring case), --limit the first n\n"
    "  release add --data <dir> [--database <uri>] --version <version> --jar <kelo-....jar>\n"
    "              [--dll <keloguard.dll>]\n"
    "      publish a release; its files are copied into the data directory (or\n"
    "      into the database)\n"
    "  release list --data <dir> [--database <uri>]\n"
    "      list the published releases, newest first\n"
    "  release remove <version> --data <dir> [--database <uri>]\n"
    "      withdraw a release: its files and open download tickets go\n"
    "  launcher add --data <dir> [--database <uri>] --version <version> --file <path>\n"
    "               --platform windows-x86_64|linux-x86_64 [--rollout <percent>]\n"
    "      publish a launcher build for the launchers' self-update: the version is a\n"
    "      release number (1.2.6) and must be the one the build reports (a Linux\n"
    "      build is run with --version; otherwise the version the build carries is\n"
    "      read from the file); the file is copied into the data directory (or\n"
    "      into the database) and served as kelo.exe (windows-x86_64) or kelo\n"
    "      (linux-x86_64) at /files/launcher/<sha256>/<name>; launchers are offered\n"
    "      the newest of their platform that reaches them: --rollout offers it to\n"
    "      that share of players only (by source network; default 100)\n"
    "  launcher rollout <version> --platform <platform> --percent <0-100>\n"
    "                  --data <dir> [--database <uri>]\n"
    "      change the share of players a launcher is offered to; 0 halts it at\n"
    "      once (its file is no longer served) and players are offered the newest\n"
    "      build that reaches them, or none\n"
    "  launcher list --data <dir> [--database <uri>]\n"
    "      list the published launchers, each platform's newest first\n"
    "  launcher remove <version> --platform <platform> --data <dir> [--database <uri>]\n"
    "      withdraw a launcher: its file is no longer served\n"
    "  migrate --from <dir> --to <uri>\n"
    "      copy the accounts, releases, launchers and fonts of a server on SQLite\n"
    "      (data directory <dir>) into a PostgreSQL database; run again, it carries\n"
    "      what changed since (new accounts, password changes, bans, releases and\n"
    "      launchers added or withdrawn) and says what it changed\n"
    "  sign-manifest --key <signing key file> <payload.json>\n"
    "      print the signed form of a release manifest payload\n"
    "  sign-manifest --data <dir> --release <version>\n"
    "      print the signed release manifest of a published release\n"
    "  sign-manifest --data <dir> --launcher <version> [--platform <platform>]\n"
    "      print the plain (unsigned) manifest of a published launcher, for\n"
    "      kelo --verify-release <manifest> <file> --launcher: its launcher entry\n"
    "      with the file's URL, the newest release's client jar as the client\n"
    "      entry; --platform chooses when the version is published for both\n"
    "  check --data <dir> | --profile <profile.json> [--url https://<host>[:<port>]/authapi]\n"
    "        [--user <name> --password-stdin]\n"
    "      make the launcher's own health check against a server: TLS with the\n"
    "      profile's pinned certificate, the answer's signature checked with its\n"
    "      key; --url asks one node (or another address) instead of the\n"
    "      profile's URL; then fetch each offered launcher from its path and,\n"
    "      logged in as --user, the newest release's files with a download\n"
    "      ticket, each checked against its announced size and SHA-256; says\n"
    "      what it found, and exits 1 on any failure\n"
    "  help, <command> --help\n"
    "      print this text, or the part about one command\n"
    "  --version\n"
    "      print the program's version (kelo-server 1.2.5)\n"
    "\n"
    "The data directory has the layout scripts/make-profile.sh creates (profile.json,\n"
    "signing.key, tls.key, tls.crt, fonts/); the server adds kelo.db, releases/ and\n"
    "launchers/.\n"
    "--database postgresql://user[:password]@host[:port]/name[?...] keeps accounts,\n"
    "releases and files in that PostgreSQL database instead, shared by every server\n"
    "started with it (each keeps a cache of the files in <dir>/cache/).\n"
    "Exit status: 0 on success, 1 on any failure.\n";

int fail(const std::string& message) {
  platform::write_stderr("kelo-server: " + message + "\n");
  return 1;
}

int usage_error(const std::string& message) { return fail(message + "\n(kelo-server help lists the commands)"); }

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;

  [[nodiscard]] std::string value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second.back();
  }
  [[nodiscard]] bool has(const std::string& name) const { return values.contains(name) || flags.contains(name); }
};

std::expected<Args, std::string> parse_args(const std::vector<std::string>& args, std::size_t first,
                                            const std::set<std::string>& with_value,
                                            const std::set<std::string>& flags) {
  Args out;
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string arg = args[i];
    if (!arg.starts_with("--")) {
      out.positional.push_back(arg);
      continue;
    }
    std::optional<std::string> inline_value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (with_value.contains(arg)) {
      if (inline_value) {
        out.values[arg].push_back(*inline_value);
      } else if (i + 1 < args.size()) {
        out.values[arg].push_back(args[++i]);
      } else {
        return std::unexpected(arg + " needs a value");
      }
    } else if (flags.contains(arg) && !inline_value) {
      out.flags.insert(arg);
    } else {
      return std::unexpected("unknown option \"" + args[i] + "\"");
    }
  }
  return out;
}

std::expected<std::int64_t, std::string> positive_number(const Args& args, const std::string& name,
                                                         std::int64_t fallback) {
  if (!args.has(name)) return fallback;
  const std::string text = args.value(name);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::unexpected(name + " must be a positive whole number (found \"" + text + "\")");
  }
  return value;
}

// A number of 0 or more; `fallback` when the option is not given.
std::expected<std::int64_t, std::string> whole_number(const Args& args, const std::string& name,
                                                      std::int64_t fallback) {
  if (!args.has(name)) return fallback;
  const std::string text = args.value(name);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::unexpected(name + " must be a whole number, 0 or more (found \"" + text + "\")");
  }
  return value;
}

// A size such as 500M or 20G (K, M, G, T: powers of 1024), or plain bytes.
std::expected<std::uint64_t, std::string> byte_size(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string unit(end, text.data() + text.size());
  static const std::map<std::string, int> SHIFTS{{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  const auto shift = SHIFTS.find(unit);
  if (ec != std::errc() || end == text.data() || shift == SHIFTS.end() || value == 0 ||
      value > (std::uint64_t{1} << (63 - shift->second))) {
    return std::unexpected("must be a size such as 500M or 20G (found \"" + text + "\")");
  }
  return value << shift->second;
}

std::expected<DataDir, std::string> data_dir_of(const Args& args) {
  if (!args.has("--data") || args.value("--data").empty())
    return std::unexpected(std::string("--data <dir> is required"));
  return DataDir{args.value("--data")};
}

// The storage of an existing data directory (one with a profile): SQLite in
// it, or the database named by --database.
std::expected<std::unique_ptr<Storage>, std::string> open_storage(const DataDir& dir, const Args& args) {
  if (auto profile = load_profile(dir); !profile) return std::unexpected(profile.error());
  return open_chosen_storage(dir.database(), args.value("--database"));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int cmd_init(const std::vector<std::string>& argv) {
  auto args = parse_args(argv, 1, {"--data", "--url", "--host", "--fonts", "--database"}, {});
  if (!args) return usage_error("init: " + args.error());
  if (!args->positional.empty()) return usage_error("init: unexpected argument \"" + args->positional.front() + "\"");
  auto dir = data_dir_of(*args);
  if (!dir) return usage_error("init: " + dir.error());
  if (!args->has("--url")) return usage_error("init: --url https://<host>[:<port>]/authapi is required");
  InitOptions options;
  options.root = dir->root;
  options.base_url = args->value("--url");
  if (auto it = args->values.find("--host"); it != args->values.end()) options.hosts = it->second;
  if (args->has("--fonts")) options.fonts_from = args->value("--fonts");
  if (args->has("--database") && !is_postgres_url(args->value("--database"))) {
    return usage_error("init: --database must be a postgresql:// URI");
  }
  auto profile = init_data_dir(options);
  if (!profile) return fail("init: " + profile.error());
  if (args->has("--database")) {
    auto storage = open_storage(*dir, *args);
    if (!storage) return fail("init: " + storage.error());
    FileCache cache(*dir, **storage);
    if (auto fonts = local_font_files(*dir, *profile, **storage, cache, now_seconds()); !fonts) {
      return fail("init: " + fonts.error());
    }
  }
  auto absolute = platform::absolute_path(dir->profile());
  const std::string profile_path = platform::path_text(absolute ? *absolute : dir->profile());
  platform::write_stdout("created " + platform::path_text(dir->root) + "\n  base URL            " +
                         profile->base_url.text + "\n  certificate SHA-256 " + profile->pinned_cert_sha256 +
                         "\n  public key          " + profile->server_public_key +
                         "\nbuild launchers with -DKELO_TRUST_PROFILE=" + profile_path + "\n");
  return 0;
}

// Serves until a stop request, reopening the log on each reload request.
// The first stop drains the node (at most `drain`), a second stops at once.
int run_until_stopped(RunningServer& server, std::chrono::milliseconds drain) {
  using platform::ServiceRequest;
  for (;;) {
    const ServiceRequest request = platform::wait_for_service_request(std::chrono::seconds(60));
    if (request == ServiceRequest::Stop) break;
    if (request == ServiceRequest::Reload) server.reopen_log();
  }
  platform::write_stderr("kelo-server: stopping after the requests in progress (at most " +
                         std::to_string(drain.count() / 1000) + " s; a second stop request stops at once)\n");
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + drain;
  server.begin_drain(drain / 2);
  // Bounded by the deadline: one look every 50 ms.
  while (!server.drained()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::write_stderr("kelo-server: stopping with " + std::to_string(server.open_connections()) +
                             " connection(s) still open after " + std::to_string(drain.count() / 1000) + " s\n");
      break;
    }
    const ServiceRequest request = platform::wait_for_service_request(std::chrono::milliseconds(50));
    if (request == ServiceRequest::Stop) {
      platform::write_stderr("kelo-server: second stop request: stopping at once with " +
                             std::to_string(server.open_connections()) + " connection(s) open\n");
      break;
    }
    if (request == ServiceRequest::Reload) server.reopen_log();
  }
  server.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  platform::write_stderr("kelo-server: stopped after " + std::to_string(took.count()) + " ms\n");
  return 0;
}

int cmd_serve(const std::vector<std::string>& argv) {
  auto args = parse_args(argv, 1,
                         {"--data", "--database", "--listen", "--name", "--token-ttl", "--ticket-ttl", "--threads",
                          "--io-threads", "--max-connections", "--log", "--trust-proxy", "--admin-listen",
                          "--cache-max", "--launcher-min", "--drain", "--log-max", "--log-keep"},
                         {"--quiet"});
  if (!args) return usage_error("serve: " + args.error());
  if (!args->positional.empty()) return usage_error("serve: unexpected argument \"" + args->positional.front() + "\"");
  auto dir = data_dir_of(*args);
  if (!dir) return usage_error("serve: " + dir.error());
  ServeOptions options;
  options.data_dir = dir->root;
  options.database = args->value("--database");
  options.access_log = !args->has("--quiet");
  if (args->has("--name")) {
    options.server_name = args->value("--name");
    if (!is_valid_server_name(options.server_name)) {
      return usage_error("serve: --name must be 1 to 100 bytes of UTF-8 text without control characters");
    }
  }
  auto token_ttl = positive_number(*args, "--token-ttl", options.token_ttl);
  auto ticket_ttl = positive_number(*args, "--ticket-ttl", options.ticket_ttl);
  auto threads = positive_number(*args, "--threads", static_cast<std::int64_t>(options.limits.pool_threads));
  auto io_threads = positive_number(*args, "--io-threads", static_cast<std::int64_t>(options.limits.io_threads));
  auto max_connections =
      positive_number(*args, "--max-connections", static_cast<std::int64_t>(options.limits.connections_total));
  for (const auto* r : {&token_ttl, &ticket_ttl, &threads, &io_threads, &max_connections}) {
    if (!*r) return usage_error("serve: " + r->error());
  }
  options.token_ttl = *token_ttl;
  options.ticket_ttl = *ticket_ttl;
  options.limits.pool_threads = static_cast<std::size_t>(std::min<std::int64_t>(*threads, 64));
  options.limits.io_threads = static_cast<std::size_t>(std::min<std::int64_t>(*io_threads, 256));
  options.limits.connections_total = static_cast<std::size_t>(*max_connections);
  // <address>:<port>, the address in brackets when it is IPv6.
  const auto host_and_port = [&](const std::string& option, std::string& host,
                                 int& port) -> std::expected<void, std::string> {
    const std::string listen = args->value(option);
    const auto colon = listen.rfind(':');
    int number = -1;
    const std::string port_text = colon == std::string::npos ? std::string() : listen.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), number);
    std::string name = colon == std::string::npos ? std::string() : listen.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || number < 0 ||
        number > 65535) {
      return std::unexpected(option + " must be <address>:<port> (found \"" + listen + "\")");
    }
    host = name;
    port = number;
    return {};
  };
  if (args->has("--listen")) {
    if (auto parsed = host_and_port("--listen", options.listen_host, options.listen_port); !parsed) {
      return usage_error("serve: " + parsed.error());
    }
  }
  if (args->has("--admin-listen")) {
    if (auto parsed = host_and_port("--admin-listen", options.admin_host, options.admin_port); !parsed) {
      return usage_error("serve: " + parsed.error());
    }
  }
  if (args->has("--cache-max")) {
    auto bytes = byte_size(args->value("--cache-max"));
    if (!bytes) return usage_error("serve: --cache-max " + bytes.error());
    options.cache_max = *bytes;
  }
  if (args->has("--launcher-min")) {
    options.launcher_min = args->value("--launcher-min");
    if (!is_valid_launcher_version(options.launcher_min)) {
      return usage_error("serve: --launcher-min must be a release number such as 1.2.5 (found \"" +
                         options.launcher_min + "\")");
    }
  }
  if (args->has("--log")) {
    if (args->value("--log").empty()) return usage_error("serve: --log needs a file name");
    options.log_file = args->value("--log");
  }
  if (args->has("--log-max")) {
    auto bytes = byte_size(args->value("--log-max"));
    if (!bytes || *bytes < 4096) return usage_error("serve: --log-max must be a size of 4K or more (10M, 1G)");
    options.log_file_bytes = *bytes;
  }
  auto log_keep = whole_number(*args, "--log-keep", static_cast<std::int64_t>(options.log_files_kept));
  auto drain = whole_number(*args, "--drain", options.drain.count() / 1000);
  for (const auto* r : {&log_keep, &drain}) {
    if (!*r) return usage_error("serve: " + r->error());
  }
  if (*log_keep > 100) return usage_error("serve: --log-keep must be 100 or fewer");
  if (*drain > 3600) return usage_error("serve: --drain must be 3600 seconds or fewer");
  options.log_files_kept = static_cast<std::size_t>(*log_keep);
  options.drain = std::chrono::seconds(*drain);
  if (auto proxies = args->values.find("--trust-proxy"); proxies != args->values.end()) {
    options.trusted_proxies = proxies->second;
  }
  if (auto checked = check_private_data(*dir); !checked) return fail("serve: " + checked.error());
  if (const auto removed = remove_stale_additions(*dir); removed > 0) {
    platform::write_stderr("kelo-server: removed " + std::to_string(removed) +
                           " unfinished copy(ies) left by a stopped `release add` or `launcher add`\n");
  }
  // A node may start before its database (a whole machine booting): it waits.
  options.database_wait = [](const std::string& why) {
    platform::write_stderr("kelo-server: waiting for the database: " + why + "\n");
  };
  auto server = RunningServer::start(options);
  if (!server) return fail("serve: " + server.error());
  auto profile = load_profile(*dir);
  if (profile && (*server)->port() != profile->base_url.port) {
    platform::write_stderr("kelo-server: warning: launchers connect to port " + std::to_string(profile->base_url.port) +
                           " (" + profile->base_url.text + ") but this node listens on port " +
                           std::to_string((*server)->port()) +
                           "; a load balancer or a port forward must bring that port here\n");
  }
  platform::write_stderr(
      "kelo-server: serving " + (profile ? profile->base_url.text : std::string()) + " on " + options.listen_host +
      ":" + std::to_string((*server)->port()) + " (version " + std::string(SERVER_VERSION) + ", data " +
      platform::path_text(dir->root) +
      (options.database.empty() ? std::string() : ", database " + redacted_postgres_url(options.database)) +
      "); Ctrl+C stops\n");
  if ((*server)->admin_port() >= 0) {
    platform::write_stderr("kelo-server: metrics on http://" + options.admin_host + ":" +
                           std::to_string((*server)->admin_port()) + "/metrics\n");
  }
  return run_until_stopped(**server, options.drain);
}

std::string account_line(const Account& a, std::int64_t now) {
  std::string out = a.name + "  " + (a.banned ? "banned" : "active");
  if (a.locked_until > now) out += "  locked until " + utc_iso8601(a.locked_until);
  return out + "  created " + utc_iso8601(a.created_at) + "\n";
}

int list_users(const Args& args) {
  if (!args.positional.empty())
    return usage_error("user list: unexpected argument \"" + args.positional.front() + "\"");
  auto dir = data_dir_of(args);
  if (!dir) return usage_error("user list: " + dir.error());
  auto limit = positive_number(args, "--limit", 0);
  if (!limit) return usage_error("user list: " + limit.error());
  auto storage = open_storage(*dir, args);
  if (!storage) return fail("user list: " + storage.error());
  auto accounts = args.has("--match") || args.has("--limit")
                      ? (*storage)->search_accounts(args.value("--match"), *limit)
                      : (*storage)->list_accounts();
  if (!accounts) return fail("user list: " + accounts.error());
  const std::int64_t now = now_seconds();
  std::string out;
  for (const auto& a : *accounts) out += account_line(a, now);
  platform::write_stdout(out);
  return 0;
}

// "1 login token", "2 login tokens".
std::string counted(std::int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A new password from standard input, within the sign-up rules.
std::expected<std::string, std::string> new_password_hash(const std::string& name) {
  auto password = platform::read_secret_line("password for " + name + ": ");
  if (!password) return std::unexpected(std::string("no password on standard input"));
  if (!protocol::is_new_password_length(password->size())) {
    std::ranges::fill(*password, '\0');
    return std::unexpected("the password must be " + std::to_string(protocol::MIN_PASSWORD_BYTES) + " to " +
                           std::to_string(protocol::MAX_PASSWORD_BYTES) + " bytes long");
  }
  auto hash = hash_password(*password);
  std::ranges::fill(*password, '\0');
  return hash;
}

std::string invalid_name(const std::string& name) {
  return "\"" + name + "\" is not a valid account name (3 to 16 ASCII letters, digits or \"_\")";
}

int show_user(Storage& storage, const std::string& name) {
  auto found = storage.find_account(name);
  if (!found) return fail("user show: " + found.error());
  if (!*found) return fail("user show: no account named \"" + name + "\"");
  const Account& a = **found;
  const std::int64_t now = now_seconds();
  platform::write_stdout("name          " + a.name + "\nstate         " + (a.banned ? "banned" : "active") +
                         "\ncreated       " + utc_iso8601(a.created_at) + "\nlast login    " +
                         (a.last_login_at > 0 ? utc_iso8601(a.last_login_at) : std::string("never")) +
                         "\nlocked until  " +
                         (a.locked_until > now ? utc_iso8601(a.locked_until) : std::string("not locked")) + "\n");
  return 0;
}

int cmd_user(const std::vector<std::string>& argv) {
  static const std::set<std::string> ACTIONS{"add",    "password", "ban",  "unban", "logout",
                                             "rename", "remove",   "show", "list"};
  const std::string action = argv.size() > 1 ? argv[1] : std::string();
  if (!ACTIONS.contains(action)) {
    return usage_error("user: expected add, password, ban, unban, logout, rename, remove, show or list");
  }
  std::set<std::string> with_value{"--data", "--database"};
  if (action == "list") with_value.insert({"--match", "--limit"});
  auto args = parse_args(
      argv, 2, with_value,
      action == "add" || action == "password" ? std::set<std::string>{"--password-stdin"} : std::set<std::string>{});
  if (!args) return usage_error("user " + action + ": " + args.error());
  if (action == "list") return list_users(*args);
  if (action == "rename" && args->positional.size() != 2) {
    return usage_error("user rename: give the account's name and its new name");
  }
  if (action != "rename" && args->positional.size() != 1) {
    return usage_error("user " + action + ": give exactly one account name");
  }
  const std::string name = args->positional.front();
  auto dir = data_dir_of(*args);
  if (!dir) return usage_error("user " + action + ": " + dir.error());
  if (action == "add" && !protocol::is_account_name(name)) return fail("user add: " + invalid_name(name));
  if (action == "rename" && !protocol::is_account_name(args->positional[1])) {
    return fail("user rename: " + invalid_name(args->positional[1]));
  }
  auto storage = open_storage(*dir, *args);
  if (!storage) return fail("user " + action + ": " + storage.error());
  Storage& store = **storage;
  const auto no_account = [&] { return fail("user " + action + ": no account named \"" + name + "\""); };
  if (action == "show") return show_user(store, name);
  if (action == "add" || action == "password") {
    if (action == "password") {
      // The account is looked for before the password is asked.
      auto found = store.find_account(name);
      if (!found) return fail("user password: " + found.error());
      if (!*found) return no_account();
    }
    auto hash = new_password_hash(name);
    if (!hash) return fail("user " + action + ": " + hash.error());
    if (action == "password") {
      auto changed = store.set_password_hash(name, *hash);
      if (!changed) return fail("user password: " + changed.error());
      if (!*changed) return no_account();
      platform::write_stdout("account " + name +
                             ": password changed; its login tokens and download tickets have ended\n");
      return 0;
    }
    auto created = store.create_account(name, *hash, now_seconds());
    if (!created) return fail("user add: " + created.error());
    if (!*created) return fail("user add: the account name \"" + name + "\" is taken");
    platform::write_stdout("account " + name + " created\n");
    return 0;
  }
  if (action == "rename") {
    const std::string& new_name = args->positional[1];
    auto renamed = store.rename_account(name, new_name);
    if (!renamed) return fail("user rename: " + renamed.error());
    if (*renamed == RenameResult::NoAccount) return no_account();
    if (*renamed == RenameResult::NameTaken) {
      return fail("user rename: the account name \"" + new_name + "\" is taken");
    }
    platform::write_stdout("account " + name + " renamed to " + new_name + "\n");
    return 0;
  }
  if (action == "logout") {
    auto ended = store.end_sessions(name);
    if (!ended) return fail("user logout: " + ended.error());
    if (!*ended) return no_account();
    platform::write_stdout("account " + name +
                           " logged out: " + counted((*ended)->login_tokens, "login token", "login tokens") + " and " +
                           counted((*ended)->download_tickets, "download ticket", "download tickets") + " ended\n");
    return 0;
  }
  if (action == "remove") {
    auto removed = store.remove_account(name);
    if (!removed) return fail("user remove: " + removed.error());
    if (!*removed) return no_account();
    const AccountRemoval& r = **removed;
    platform::write_stdout("account " + name + " removed, with " +
                           counted(r.login_tokens, "login token", "login tokens") + ", " +
                           counted(r.download_tickets, "download ticket", "download tickets") + ", " +
                           counted(r.login_records, "login record", "login records") + ", " +
                           counted(r.login_attempts, "login in progress", "logins in progress") + " and " +
                           counted(r.rate_entries, "rate-limit entry", "rate-limit entries") + "\n");
    return 0;
  }
  auto changed = store.set_banned(name, action == "ban");
  if (!changed) return fail("user " + action + ": " + changed.error());
  if (!*changed) return no_account();
  platform::write_stdout("account " + name + (action == "ban" ? " banned\n" : " reinstated\n"));
  return 0;
}

int remove_release_command(const Args& args) {
  if (args.positional.size() != 1) return usage_error("release remove: give exactly one version");
  const std::string version = args.positional.front();
  auto dir = data_dir_of(args);
  if (!dir) return usage_error("release remove: " + dir.error());
  auto storage = open_storage(*dir, args);
  if (!storage) return fail("release remove: " + storage.error());
  auto removed = remove_release(*dir, **storage, version);
  if (!removed) return fail("release remove: " + removed.error());
  if (!*removed) return fail("release remove: no release \"" + version + "\"");
  platform::write_stdout("release " + version + " withdrawn\n");
  return 0;
}

int cmd_release(const std::vector<std::string>& argv) {
  const std::string action = argv.size() > 1 ? argv[1] : std::string();
  if (action != "add" && action != "list" && action != "remove") {
    return usage_error("release: expected add, list or remove");
  }
  auto args = action == "add" ? parse_args(argv, 2, {"--data", "--database", "--version", "--jar", "--dll"}, {})
                              : parse_args(argv, 2, {"--data", "--database"}, {});
  if (!args) return usage_error("release " + action + ": " + args.error());
  if (action == "remove") return remove_release_command(*args);
  if (!args->positional.empty()) {
    return usage_error("release " + action + ": unexpected argument \"" + args->positional.front() + "\"");
  }
  auto dir = data_dir_of(*args);
  if (!dir) return usage_error("release " + action + ": " + dir.error());
  if (action == "add" && (!args->has("--version") || !args->has("--jar"))) {
    return usage_error("release add: --version and --jar are required");
  }
  auto storage = open_storage(*dir, *args);
  if (!storage) return fail("release " + action + ": " + storage.error());
  const auto describe = [](const ReleaseFile& f) {
    return f.filename + "  " + std::to_string(f.size) + " bytes  sha256 " + f.sha256;
  };
  if (action == "list") {
    auto releases = (*storage)->list_releases();
    if (!releases) return fail("release list: " + releases.error());
    std::ranges::stable_sort(
        *releases, [](const Release& a, const Release& b) { return compare_versions(a.version, b.version) > 0; });
    for (const auto& r : *releases) {
      std::string line = r.version + "\n  " + describe(r.client) + "\n";
      if (r.protection) line += "  " + describe(*r.protection) + "\n";
      platform::write_stdout(line);
    }
    return 0;
  }
  NewRelease request{args->value("--version"), args->value("--jar"), std::nullopt};
  if (args->has("--dll")) request.protection = args->value("--dll");
  auto added = add_release(*dir, **storage, request, now_seconds());
  if (!added) return fail("release add: " + added.error());
  std::string line = "release " + added->version + " published\n  " + describe(added->client) + "\n";
  if (added->protection) line += "  " + describe(*added->protection) + "\n";
  platform::write_stdout(line);
  return 0;
}

std::string describe_launcher(const Launcher& l) {
  return l.filename + "  " + std::to_string(l.size) + " bytes  sha256 " + l.sha256 + "\n  served at " +
         launcher_path(l) + "\n  offered to " + std::to_string(l.rollout) + " % of players\n";
}

int cmd_launcher(const std::vector<std::string>& argv) {
  const std::string action = argv.size() > 1 ? argv[1] : std::string();
  if (action != "add" && action != "list" && action != "remove" && action != "rollout") {
    return usage_error("launcher: expected add, list, remove or rollout");
  }
  const bool names_version = action == "remove" || action == "rollout";
  auto args = action == "add"
                  ? parse_args(argv, 2, {"--data", "--database", "--version", "--file", "--platform", "--rollout"}, {})
              : action == "remove"  ? parse_args(argv, 2, {"--data", "--database", "--platform"}, {})
              : action == "rollout" ? parse_args(argv, 2, {"--data", "--database", "--platform", "--percent"}, {})
                                    : parse_args(argv, 2, {"--data", "--database"}, {});
  if (!args) return usage_error("launcher " + action + ": " + args.error());
  if (names_version ? args->positional.size() != 1 : !args->positional.empty()) {
    return usage_error(names_version
                           ? "launcher " + action + ": give exactly one version"
                           : "launcher " + action + ": unexpected argument \"" + args->positional.front() + "\"");
  }
  auto dir = data_dir_of(*args);
  if (!dir) return usage_error("launcher " + action + ": " + dir.error());
  if (action == "add" && (!args->has("--version") || !args->has("--file") || !args->has("--platform"))) {
    return usage_error("launcher add: --version, --file and --platform are required");
  }
  if (action == "remove" && !args->has("--platform")) {
    return usage_error("launcher remove: --platform is required");
  }
  if (action == "rollout" && (!args->has("--platform") || !args->has("--percent"))) {
    return usage_error("launcher rollout: --platform and --percent are required");
  }
  const char* share_option = action == "add" ? "--rollout" : "--percent";
  std::optional<int> share = 100;
  if (args->has(share_option)) share = parse_rollout_percent(args->value(share_option));
  if (!share) {
    return usage_error("launcher " + action + ": " + share_option + " must be a whole number from 0 to 100 (found \"" +
                       args->value(share_option) + "\")");
  }
  auto storage = open_storage(*dir, *args);
  if (!storage) return fail("launcher " + action + ": " + storage.error());
  if (action == "list") {
    auto launchers = (*storage)->list_launchers();
    if (!launchers) return fail("launcher list: " + launchers.error());
    std::ranges::stable_sort(*launchers, [](const Launcher& a, const Launcher& b) {
      if (a.platform != b.platform) return a.platform < b.platform;
      return compare_release_numbers(a.version, b.version) == std::strong_ordering::greater;
    });
    std::string out;
    for (const auto& l : *launchers) out += l.platform + " " + l.version + "\n  " + describe_launcher(l);
    platform::write_stdout(out);
    return 0;
  }
  const std::string platform_name = args->value("--platform");
  if (action == "remove") {
    const std::string version = args->positional.front();
    auto removed = remove_launcher(*dir, **storage, platform_name, version);
    if (!removed) return fail("launcher remove: " + removed.error());
    if (!*removed) return fail("launcher remove: no launcher " + version + " for \"" + platform_name + "\"");
    platform::write_stdout("launcher " + version + " for " + platform_name + " withdrawn\n");
    return 0;
  }
  if (action == "rollout") {
    const std::string version = args->positional.front();
    auto set = set_launcher_rollout(**storage, platform_name, version, *share);
    if (!set) return fail("launcher rollout: " + set.error());
    if (!*set) return fail("launcher rollout: no launcher " + version + " for \"" + platform_name + "\"");
    platform::write_stdout(
        "launcher " + version + " for " + platform_name +
        (*share == 0 ? " halted: offered to nobody\n" : " offered to " + std::to_string(*share) + " % of players\n"));
    return 0;
  }
  auto added =
      add_launcher(*dir, **storage, NewLauncher{platform_name, args->value("--version"), args->value("--file"), *share},
                   now_seconds());
  if (!added) return fail("launcher add: " + added.error());
  platform::write_stdout("launcher " + added->version + " for " + added->platform + " published\n  " +
                         describe_launcher(*added));
  return 0;
}

// The plain manifest of a published launcher (see the usage text).
int launcher_manifest(const Args& args) {
  if (!args.positional.empty() || args.has("--key") || args.has("--release")) {
    return usage_error("sign-manifest: --launcher takes no payload file, no --key and no --release");
  }
  auto dir = data_dir_of(args);
  if (!dir) return usage_error("sign-manifest: " + dir.error());
  auto profile = load_profile(*dir);
  if (!profile) return fail("sign-manifest: " + profile.error());
  auto storage = open_storage(*dir, args);
  if (!storage) return fail("sign-manifest: " + storage.error());
  const std::string version = args.value("--launcher");
  auto launchers = (*storage)->list_launchers();
  if (!launchers) return fail("sign-manifest: " + launchers.error());
  std::vector<Launcher> matching;
  for (const Launcher& l : *launchers) {
    if (args.has("--platform") && l.platform != args.value("--platform")) continue;
    if (l.version == version) matching.push_back(l);
  }
  if (matching.empty()) {
    return fail("sign-manifest: no launcher \"" + version + "\"" +
                (args.has("--platform") ? " for \"" + args.value("--platform") + "\"" : std::string()));
  }
  if (matching.size() > 1) {
    return fail("sign-manifest: launcher " + version + " is published for " + matching[0].platform + " and " +
                matching[1].platform + "; choose one with --platform");
  }
  auto releases = (*storage)->list_releases();
  if (!releases) return fail("sign-manifest: " + releases.error());
  if (releases->empty()) {
    return fail("sign-manifest: a manifest names a client jar too, and no release is published (release add)");
  }
  const Release& client = *std::ranges::max_element(
      *releases, [](const Release& a, const Release& b) { return compare_versions(a.version, b.version) < 0; });
  const Launcher& l = matching.front();
  const std::string& base = profile->base_url.text;
  const std::string origin = base.substr(0, base.size() - profile->base_url.path.size());
  const nlohmann::json manifest = {{"product", "kelo"},
                                   {"version", l.version},
                                   {"clientVersion", client.version},
                                   {"filename", client.client.filename},
                                   {"size", std::to_string(client.client.size)},
                                   {"sha256", client.client.sha256},
                                   {"launcher",
                                    {{"filename", l.filename},
                                     {"size", std::to_string(l.size)},
                                     {"sha256", l.sha256},
                                     {"url", origin + launcher_path(l)}}}};
  platform::write_stdout(manifest.dump(2) + "\n");
  return 0;
}

int cmd_sign_manifest(const std::vector<std::string>& argv) {
  auto args = parse_args(argv, 1, {"--key", "--data", "--database", "--release", "--launcher", "--platform"}, {});
  if (!args) return usage_error("sign-manifest: " + args.error());
  if (args->has("--launcher")) return launcher_manifest(*args);
  if (args->has("--platform")) return usage_error("sign-manifest: --platform goes with --launcher <version>");
  if (args->has("--release") || args->has("--data")) {
    if (!args->positional.empty() || args->has("--key")) {
      return usage_error("sign-manifest: --data/--release takes no payload file and no --key");
    }
    auto dir = data_dir_of(*args);
    if (!dir) return usage_error("sign-manifest: " + dir.error());
    if (!args->has("--release")) return usage_error("sign-manifest: --release <version> is required with --data");
    auto key = load_signing_key(dir->signing_key());
    if (!key) return fail(key.error());
    auto storage = open_storage(*dir, *args);
    if (!storage) return fail("sign-manifest: " + storage.error());
    auto release = (*storage)->find_release(args->value("--release"));
    if (!release) return fail("sign-manifest: " + release.error());
    if (!*release) return fail("sign-manifest: no release \"" + args->value("--release") + "\"");
    auto signed_text = sign_manifest(manifest_payload(**release), *key);
    std::ranges::fill(key->secret_key, 0);
    if (!signed_text) return fail(signed_text.error());
    platform::write_stdout(*signed_text);
    return 0;
  }
  if (!args->has("--key") || args->positional.size() != 1) {
    return usage_error("sign-manifest needs --key and one payload file, or --data and --release");
  }
  const std::string payload_path = args->positional.front();
  auto key = load_signing_key(args->value("--key"));
  if (!key) return fail(key.error());
  auto payload = platform::read_whole_file(payload_path);
  if (!payload) return fail("cannot read " + payload_path + ": " + payload.error().text);
  auto signed_text = sign_manifest(*payload, *key);
  std::ranges::fill(key->secret_key, 0);
  if (!signed_text) return fail(signed_text.error());
  platform::write_stdout(*signed_text);
  return 0;
}

// The launcher's own pinned, signed health check against the node a trust
// profile names (the profile of --data, or one given with --profile).
int cmd_check(const std::vector<std::string>& argv, const NodeCheck& node_check) {
  auto args = parse_args(argv, 1, {"--data", "--profile", "--url", "--user"}, {"--password-stdin"});
  if (!args) return usage_error("check: " + args.error());
  if (args->has("--user") != args->has("--password-stdin")) {
    return usage_error("check: --user <name> and --password-stdin go together");
  }
  if (!args->positional.empty()) return usage_error("check: unexpected argument \"" + args->positional.front() + "\"");
  if (args->has("--data") == args->has("--profile")) return usage_error("check: give --data <dir> or --profile <file>");
  const std::filesystem::path profile_path =
      args->has("--data") ? DataDir{args->value("--data")}.profile() : std::filesystem::path(args->value("--profile"));
  auto text = platform::read_whole_file(profile_path);
  if (!text) return fail("check: cannot read " + platform::path_text(profile_path) + ": " + text.error().text);
  auto json = parse_json_strict(*text);
  const auto member = [&](const char* name) -> std::string {
    if (!json || !json->is_object()) return {};
    auto it = json->find(name);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  NodeCheckTarget target{member("server_base_url"), member("pinned_cert_sha256"), member("server_public_key"), {}, {}};
  if (target.base_url.empty() || target.pinned_cert_sha256.empty() || target.server_public_key.empty()) {
    return fail("check: " + platform::path_text(profile_path) +
                " is not a trust profile (server_base_url, pinned_cert_sha256, server_public_key)");
  }
  if (args->has("--url")) target.base_url = args->value("--url");
  if (!node_check) return fail("check: this build of kelo-server has no launcher client");
  if (args->has("--user")) {
    target.username = args->value("--user");
    auto password = platform::read_secret_line("password for " + target.username + ": ");
    if (!password) return fail("check: no password on standard input");
    target.password = std::move(*password);
  }
  auto health = node_check(target);
  wipe_string(target.password);
  if (!health) return fail("check: " + target.base_url + ": " + health.error());
  const auto said = [](const std::string& value) { return value.empty() ? std::string("unknown") : value; };
  platform::write_stdout("ok: " + target.base_url +
                         " answered as the profile's server (pinned certificate, signed answer)\n" + "  name      " +
                         health->name + "\n  versions  " + health->versions + "\n  server    kelo-server " +
                         said(health->node_version) + ", schema " + said(health->node_schema) + "\n");
  for (const std::string& line : health->fetched) platform::write_stdout("  " + line + "\n");
  return 0;
}

// The part of the usage text about one command.
std::string command_usage(const std::string& command) {
  const std::string text = USAGE;
  std::string out;
  bool inside = false;
  std::size_t start = text.find("commands:\n");
  for (std::size_t pos = start == std::string::npos ? 0 : start + 10; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) break;
    const bool heading = line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ';
    if (heading) inside = line.substr(2).starts_with(command + " ") || line.substr(2) == command;
    if (inside) out += line + "\n";
  }
  return out;
}

// Copies what a server on SQLite keeps into a PostgreSQL database (see
// storage/migrate.hpp), and the fonts. It can be run again and again until
// the switch: each run carries what changed since.
int cmd_migrate(const std::vector<std::string>& argv) {
  auto args = parse_args(argv, 1, {"--from", "--to"}, {});
  if (!args) return usage_error("migrate: " + args.error());
  if (!args->positional.empty())
    return usage_error("migrate: unexpected argument \"" + args->positional.front() + "\"");
  if (args->value("--from").empty() || !is_postgres_url(args->value("--to"))) {
    return usage_error("migrate: --from <data dir> and --to postgresql://... are required");
  }
  const DataDir from{args->value("--from")};
  auto profile = load_profile(from);
  if (!profile) return fail("migrate: " + profile.error());
  if (auto db = platform::file_info_no_follow(from.database()); !db) {
    return fail("migrate: cannot read " + platform::path_text(from.database()) + ": " + db.error().text);
  }
  auto source = open_sqlite_storage(from.database());
  if (!source) return fail("migrate: " + source.error());
  auto target = open_postgres_storage(args->value("--to"));
  if (!target) return fail("migrate: " + target.error());
  const std::int64_t now = now_seconds();
  auto report = migrate(
      **source, **target, [&](const std::string& owner, const ReleaseFile& f) -> std::expected<void, std::string> {
        const auto path = from.root / f.stored_path;
        auto stored = store_file_contents(**target, path, BlobKind::Release, now);
        if (!stored) return std::unexpected(stored.error());
        if (stored->sha256 != f.sha256 || stored->size != f.size) {
          return std::unexpected(platform::path_text(path) + " is not the file recorded when " + owner + " was added");
        }
        return {};
      });
  if (!report) return fail("migrate: " + report.error());
  FileCache cache(from, **target);
  if (auto fonts = local_font_files(from, *profile, **target, cache, now); !fonts) {
    return fail("migrate: " + fonts.error());
  }
  platform::write_stdout(
      "migrated to " + redacted_postgres_url(args->value("--to")) + ": " + report->text() +
      "the fonts are there too; login tokens and download tickets stay behind: players log in again\n");
  return 0;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, const NodeCheck& node_check) {
  // Keys, the database and release copies are the owner's alone.
  platform::create_private_files();
  if (args.empty()) {
    platform::write_stderr(USAGE);
    return 1;
  }
  const std::string& command = args.front();
  if (command == "help" || command == "--help" || command == "-h") {
    platform::write_stdout(USAGE);
    return 0;
  }
  if (args.size() > 1 &&
      (std::ranges::find(args, "--help") != args.end() || std::ranges::find(args, "-h") != args.end())) {
    const std::string part = command_usage(command);
    if (part.empty()) return usage_error("unknown command \"" + command + "\"");
    platform::write_stdout("usage: kelo-server " + part.substr(2));
    return 0;
  }
  if (command == "check") return cmd_check(args, node_check);
  if (command == "init") return cmd_init(args);
  if (command == "serve") return cmd_serve(args);
  if (command == "user") return cmd_user(args);
  if (command == "release") return cmd_release(args);
  if (command == "launcher") return cmd_launcher(args);
  if (command == "sign-manifest") return cmd_sign_manifest(args);
  if (command == "migrate") return cmd_migrate(args);
  return usage_error("unknown command \"" + command + "\"");
}

}  // namespace kelo::server
