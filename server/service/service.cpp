/*
 * Carries out the server's requests (health, sign-up, log-in, launcher offers, download tickets)
 * and turns what the storage says into replies. Sign-up and log-in run in steps that must be
 * called in order, admit, begin, the password work, end, with a SignUp or LoginCheck carrying the
 * state between them; the password step needs no Service and can run on another thread. A log-in
 * yields a token, the token is exchanged for tickets, and a ticket leads to a release file. Rate
 * limits and locks live in the storage under text keys.
 */
#include "service/service.hpp"

#include "metrics/metrics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "net/net.hpp"
#include "platform/console.hpp"
#include "protocol/accounts.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"
#include "service/files.hpp"
#include "service/launchers.hpp"
#include "service/passwords.hpp"
#include "service/releases.hpp"

namespace kelo::server {
namespace {

namespace c = contract;

// These are used as C strings, without a length, so the constants in refusals have to end in a
// null byte, as string literals do. A view cut out of a longer text would run on past its end.
constexpr const char* MSG_BAD_CREDENTIALS = refusals::BAD_CREDENTIALS.data();
constexpr const char* MSG_LOCKED = refusals::LOCKED.data();
constexpr const char* MSG_BANNED = refusals::BANNED.data();
constexpr const char* MSG_TOKEN_UNKNOWN = refusals::TOKEN_UNKNOWN.data();
constexpr const char* MSG_TOKEN_EXPIRED = refusals::TOKEN_EXPIRED.data();
constexpr const char* MSG_NO_RELEASE = refusals::NO_RELEASE.data();
constexpr const char* MSG_UNKNOWN_VERSION = refusals::UNKNOWN_VERSION.data();
constexpr const char* MSG_OLD_LAUNCHER = refusals::OLD_LAUNCHER.data();
constexpr const char* MSG_BAD_INSTALL_FP = refusals::BAD_INSTALL_FP.data();
constexpr const char* MSG_TICKET_FORMAT = refusals::TICKET_FORMAT.data();
constexpr const char* MSG_TICKET_UNKNOWN = refusals::TICKET_UNKNOWN.data();
constexpr const char* MSG_TICKET_EXPIRED = refusals::TICKET_EXPIRED.data();
constexpr const char* MSG_TICKET_USED_UP = refusals::TICKET_USED_UP.data();
constexpr const char* MSG_TOO_FAST = refusals::TOO_FAST.data();
constexpr const char* MSG_NAME_TAKEN = refusals::NAME_TAKEN.data();
constexpr const char* MSG_WITHDRAWN = refusals::WITHDRAWN.data();
constexpr const char* MSG_LAUNCHER_TOO_OLD = refusals::LAUNCHER_TOO_OLD.data();
constexpr const char* MSG_NO_LAUNCHER = refusals::NO_LAUNCHER.data();

Reply accepted(Payload data) {
  data[std::string(c::MEMBER_OK)] = "true";
  return Reply{200, std::move(data)};
}

// Hashes of secrets as they are stored; hex case does not matter to clients.
std::string secret_hash(std::string_view secret) { return sha256_hex(ascii_lower(secret)); }

// Expired tokens and tickets are dropped now and then, not on every request.
void purge_now_and_then(Service& service, std::int64_t now) {
  // When several threads arrive together, the exchange lets one of them through and the others
  // return. The time is set before the purge, so a purge that fails is tried again after 600
  // seconds at the earliest. Its error is logged through internal_error and the reply dropped, so
  // the request that happened to trigger it goes on.
  std::int64_t last = service.last_purge.load();
  if (now - last < 600 || !service.last_purge.compare_exchange_strong(last, now)) return;
  if (auto purged = service.storage.purge_expired(now); !purged) (void)internal_error(purged.error());
}

// Takes a token from each bucket in turn; false at the first empty one.
std::expected<bool, std::string> take_tokens(Service& service, std::int64_t now,
                                             std::initializer_list<std::pair<std::string, BucketRule>> buckets) {
  // Tokens taken from earlier buckets are not put back when a later one turns out empty, so the
  // order matters to a caller that passes several. A storage error is returned as an error and not
  // as an empty bucket, which lets callers answer 500 instead of 429.
  for (const auto& [key, rule] : buckets) {
    auto taken = service.storage.take_token(key, rule.capacity, rule.per_second, now);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) {
      service.rate_limited.fetch_add(1);
      metrics::count_refusal("rate_limited");
      return false;
    }
  }
  return true;
}

// A name without an account answers as an account's would: failures from
// one source lock it the same way, with the same answers at the same cost
// (no check while locked, one check otherwise), so the lock-out does not tell
// which names exist. The account-wide ceiling is imitated too: failures from
// every source fill a bucket that lets max_account_failures out every
// lock_seconds, and the failure that finds it full locks the name for
// lock_seconds for every source (an account has no source it knows). Its
// records go with the lock window.
std::string nobody_key(const std::string& name, const std::string& source) {
  // Letter case is folded, so "Bob" and "bob" share one record. The sign-up rule allows no space
  // in a name, so the name and the source cannot run into each other.
  return "nobody " + ascii_lower(name) + " " + source;
}
std::string nobody_lock(const std::string& name) { return "nobody-locked " + ascii_lower(name); }

// Before the check: the refusal while the name is locked for the source.
std::optional<Reply> nobody_locked(Service& service, const std::string& name, const std::string& source,
                                   std::int64_t now) {
  // The false at the end of both strike calls asks about a lock without recording a failure;
  // nobody_failed passes true to record one.
  const LoginRules& rules = service.limits.login;
  auto locked =
      service.storage.strike(nobody_key(name, source), now, rules.max_source_failures, rules.lock_seconds, false);
  if (!locked) return internal_error(locked.error());
  if (*locked) return refusal(429, MSG_LOCKED);
  // A limit of one strike turns this record into a switch: a single strike from nobody_failed sets
  // it, and it holds for lock_seconds whatever the source.
  auto name_locked = service.storage.strike(nobody_lock(name), now, 1, rules.lock_seconds, false);
  if (!name_locked) return internal_error(name_locked.error());
  if (*name_locked) return refusal(429, MSG_LOCKED);
  return std::nullopt;
}

// After the check: the failure counted, and the answer.
Reply nobody_failed(Service& service, const std::string& name, const std::string& source) {
  const LoginRules& rules = service.limits.login;
  // Reads the clock again, because the password work has taken time since begin_login set its own.
  const std::int64_t after = service_now(service);
  auto now_locked =
      service.storage.strike(nobody_key(name, source), after, rules.max_source_failures, rules.lock_seconds, true);
  if (!now_locked) return internal_error(now_locked.error());
  // The failures an account may have from everywhere before it locks: the
  // one that finds none left reaches the ceiling.
  const double ceiling = static_cast<double>(std::max<std::int64_t>(rules.max_account_failures, 1));
  const double window = static_cast<double>(std::max<std::int64_t>(rules.lock_seconds, 1));
  auto counted =
      service.storage.take_token("nobody-failures " + ascii_lower(name), ceiling - 1, ceiling / window, after);
  if (!counted) return internal_error(counted.error());
  bool began = *now_locked;
  if (!*counted) {
    auto lock = service.storage.strike(nobody_lock(name), after, 1, rules.lock_seconds, true);
    if (!lock) return internal_error(lock.error());
    began = true;
  }
  // The failure that begins a lock is itself answered with 429, as end_login does for a real
  // account. Earlier ones get the plain 401.
  if (!began) return refusal(401, MSG_BAD_CREDENTIALS);
  service.lockouts.fetch_add(1);
  metrics::count_lockout();
  return refusal(429, MSG_LOCKED);
}

}  // namespace

// Cuts an address down to the two prefixes that limits can be kept by. An IPv6 source keeps the
// first 8 bytes (/64) and its network the first 7 (/56), so a fourth group of 02ff stays in the
// source and becomes 0200 in the network. An IPv4 source is the full address, and its network has
// the last byte set to zero (/24). Text that does not parse gives nothing.
std::optional<AddressPlaces> address_places(std::string_view address) {
  auto ip = platform::parse_ip(address);
  if (!ip) return std::nullopt;
  AddressPlaces places;
  // Set before the mapped form is rewritten below, so it tells how the address was written and not
  // what it turned into. source_key depends on the difference.
  places.written_ipv4 = !ip->v6;
  // An IPv4 address mapped into IPv6 is that IPv4 address.
  constexpr std::array<std::uint8_t, 12> MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip->v6 && std::equal(MAPPED.begin(), MAPPED.end(), ip->bytes.begin())) {
    // The IPv4 part sits in bytes 12 to 15 of the mapped form and moves to the front, where a
    // parsed IPv4 address has it. The remaining bytes are cleared so that both spellings of one
    // address give the same places.
    std::copy_n(ip->bytes.begin() + 12, 4, ip->bytes.begin());
    std::fill(ip->bytes.begin() + 4, ip->bytes.end(), std::uint8_t{0});
    ip->v6 = false;
  }
  places.source = places.network = *ip;
  if (ip->v6) {
    std::fill(places.source.bytes.begin() + 8, places.source.bytes.end(), std::uint8_t{0});
    std::fill(places.network.bytes.begin() + 7, places.network.bytes.end(), std::uint8_t{0});
  } else {
    places.network.bytes[3] = 0;
  }
  return places;
}

// Plain IPv4 text is its own key. A mapped IPv6 address becomes the IPv4 text without a suffix, so
// a client gets the same key in either form, and other IPv6 addresses share one key per /64. Text
// that cannot be parsed is used as it is; the cut to 64 bytes bounds the length of the keys in the
// storage.
std::string source_key(std::string_view address) {
  const std::string text(address.substr(0, 64));
  const auto places = address_places(text);
  if (!places || places->written_ipv4) return text;
  const std::string source = platform::ip_text(places->source);
  if (source.empty()) return text;
  return places->source.v6 ? source + "/64" : source;
}

// Differs from source_key in that plain IPv4 is shortened too: a.b.c.d gives "a.b.c.0/24", and
// IPv6 gives its /56. Unparsable text again stands for itself, without a suffix.
std::string network_key(std::string_view address) {
  const std::string text(address.substr(0, 64));
  const auto places = address_places(text);
  if (!places) return text;
  const std::string network = platform::ip_text(places->network);
  if (network.empty()) return text;
  return network + (places->network.v6 ? "/56" : "/24");
}

bool is_valid_server_name(std::string_view name) {
  // The limit counts bytes, so a name of three-byte characters can have 33 of them. Text that
  // to_valid_utf8 would have to change is not valid UTF-8 and is refused.
  if (name.empty() || name.size() > 100 || to_valid_utf8(name) != name) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Going byte by byte is enough here. The text is valid UTF-8 by now, so 0xc2 is a lead byte
    // wherever it appears: 0xc2 0x85 is the control character U+0085 and is refused, while 0xc2
    // 0xa0, the no-break space, passes.
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F, the second set of control characters.
    if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) return false;
  }
  return true;
}

// Unix time in seconds. A clock set in the options replaces the system clock and has to count in
// the same unit, because token and ticket lifetimes are added to this value and purges are spaced
// by it.
std::int64_t service_now(const Service& service) {
  if (service.options.clock) return service.options.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Tells the refusals apart by their message text, since too many requests and a lock-out share
// status 429. The text of TOO_FAST therefore has to differ from the others. A reply with another
// message, or with none, gets LOCKOUT_SECONDS.
std::int64_t retry_after_seconds(const Reply& reply) {
  const auto msg = reply.data.find(c::MEMBER_MSG);
  if (msg != reply.data.end() && msg->second == MSG_TOO_FAST) return 1;
  return LOCKOUT_SECONDS;
}

Reply refusal(int status, std::string message) {
  return Reply{status, {{std::string(c::MEMBER_OK), "false"}, {std::string(c::MEMBER_MSG), std::move(message)}}};
}

// The detail goes to stderr, while the client gets a general text with status 500, so storage
// errors do not show up in answers.
Reply internal_error(const std::string& detail) {
  platform::write_stderr("kelo-server: " + detail + "\n");
  return refusal(500, std::string(refusals::INTERNAL));
}

// Reads the releases from the storage, so a storage that cannot be read turns this answer into a
// 500. A server without releases still answers 200, with an empty version list.
Reply handle_health(Service& service) {
  auto releases = service.storage.list_releases();
  if (!releases) return internal_error(releases.error());
  return accepted({{std::string(c::MEMBER_NAME), service.options.server_name},
                   {std::string(c::MEMBER_VERSIONS), versions_text(std::move(*releases))}});
}

// First step of a sign-up, made of checks that need no hash. The form is checked before the bucket
// is touched, so a mistyped name or a short password does not use up the source's allowance.
// Returns the refusal, or nothing when the sign-up may go on.
std::optional<Reply> admit_register(Service& service, const Form& form, const Caller& caller) {
  const std::string name = form_value(form, c::FIELD_USERNAME);
  const std::string password = form_value(form, c::FIELD_PASSWORD);
  if (!protocol::is_account_name(name)) return refusal(400, "账号须为 3-16 位字母、数字或下划线");
  if (password.size() < protocol::MIN_PASSWORD_BYTES) return refusal(400, "密码至少 6 位");
  if (password.size() > protocol::MAX_PASSWORD_BYTES) return refusal(400, "密码过长（最多 1024 字节）");
  auto allowed = take_tokens(service, service_now(service),
                             {{"register " + source_key(caller.address), service.limits.register_per_source}});
  if (!allowed) return internal_error(allowed.error());
  if (!*allowed) return refusal(429, MSG_TOO_FAST);
  return std::nullopt;
}

// Reads the name and password from the form again without checking them, so admit_register has to
// have passed the same form first. Finding the name free here is provisional, since no account is
// created until end_register.
std::expected<SignUp, Reply> begin_register(Service& service, const Form& form, const Caller& /*caller*/) {
  SignUp sign_up;
  sign_up.name = form_value(form, c::FIELD_USERNAME);
  sign_up.password = form_value(form, c::FIELD_PASSWORD);
  sign_up.now = service_now(service);
  auto taken = service.storage.find_account(sign_up.name);
  if (!taken) return std::unexpected(internal_error(taken.error()));
  // A taken name costs the hash a free one costs, and spends nothing of
  // the allowance shared by everyone.
  sign_up.taken = taken->has_value();
  if (sign_up.taken) return sign_up;
  auto allowed = take_tokens(service, sign_up.now, {{"register", service.limits.register_everywhere}});
  if (!allowed) return std::unexpected(internal_error(allowed.error()));
  if (!*allowed) return std::unexpected(refusal(429, MSG_TOO_FAST));
  return sign_up;
}

// Works on the SignUp alone, without Service or storage. It hashes for a taken name as well, so
// the time spent does not tell taken from free, and it leaves a failure in sign_up.hash for
// end_register to report.
void hash_sign_up(SignUp& sign_up) { sign_up.hash = hash_password(sign_up.password); }

Reply end_register(Service& service, const SignUp& sign_up) {
  // Looked at before the hash, so a taken name is answered as taken even if hashing failed.
  if (sign_up.taken) return refusal(409, MSG_NAME_TAKEN);
  if (!sign_up.hash) return internal_error(sign_up.hash.error());
  auto created = service.storage.create_account(sign_up.name, *sign_up.hash, sign_up.now);
  if (!created) return internal_error(created.error());
  // Another sign-up may have taken the name while this one was hashing. The storage's answer
  // settles it, and the loser gets the same 409 as above.
  if (!*created) return refusal(409, MSG_NAME_TAKEN);
  return accepted({{std::string(c::MEMBER_MSG), "注册成功，请登录"}});
}

// First step of a log-in. A password above the limit cannot belong to an account made through
// admit_register, so it gets the same answer as a wrong one. Both early refusals come before the
// bucket and spend no token.
std::optional<Reply> admit_login(Service& service, const Form& form, const Caller& caller) {
  const std::string name = form_value(form, c::FIELD_USERNAME);
  const std::string password = form_value(form, c::FIELD_PASSWORD);
  // Names that break the sign-up rule cannot exist; nothing to look up.
  if (!protocol::is_account_name(name) || password.size() > protocol::MAX_PASSWORD_BYTES)
    return refusal(401, MSG_BAD_CREDENTIALS);
  auto allowed = take_tokens(service, service_now(service),
                             {{"login " + source_key(caller.address), service.limits.login_per_source}});
  if (!allowed) return internal_error(allowed.error());
  if (!*allowed) return refusal(429, MSG_TOO_FAST);
  return std::nullopt;
}

// Decides whether a password check may run. Three cases go on to it: a name without an account
// that is not locked, a banned account, and an account for which an attempt was reserved. In the
// last case the reservation stays open until end_login settles it, so a caller that gets a
// LoginCheck back has to carry on to that step.
std::expected<LoginCheck, Reply> begin_login(Service& service, const Form& form, const Caller& caller) {
  LoginCheck check;
  check.name = form_value(form, c::FIELD_USERNAME);
  check.password = form_value(form, c::FIELD_PASSWORD);
  check.source = source_key(caller.address);
  check.now = service_now(service);
  auto account = service.storage.find_account(check.name);
  if (!account) return std::unexpected(internal_error(account.error()));
  purge_now_and_then(service, check.now);
  check.account = std::move(*account);
  if (!check.account) {
    if (auto refused = nobody_locked(service, check.name, check.source, check.now)) return std::unexpected(*refused);
    return check;
  }
  // A banned account gives the same answer whatever the password, after the
  // time a check takes: the answer confirms no password.
  if (check.account->banned) return check;
  // The attempt holds its place before the password is checked, so parallel
  // guesses cannot all be checked before the first failures count.
  auto attempt =
      service.storage.reserve_login_attempt(check.account->id, check.source, check.now, service.limits.login);
  if (!attempt) return std::unexpected(internal_error(attempt.error()));
  switch (attempt->verdict) {
    case AttemptVerdict::Proceed: break;
    case AttemptVerdict::SourceLocked:
    case AttemptVerdict::AccountLocked: return std::unexpected(refusal(429, MSG_LOCKED));
    // Counted as rate limiting and not as a lock-out. The message is the one for which
    // retry_after_seconds gives 1 second, so the client may soon try again.
    case AttemptVerdict::Crowded:
      service.rate_limited.fetch_add(1);
      metrics::count_refusal("attempts_in_flight");
      return std::unexpected(refusal(429, MSG_TOO_FAST));
  }
  // end_login passes this id back to settle the reservation. Unknown names and banned accounts
  // return above without one, and end_login answers them before it would need it.
  check.attempt_id = attempt->id;
  return check;
}

// Each branch costs one verification, so an unknown name or a banned account takes as long as a
// wrong password. The result goes into check.right, and nothing outside the LoginCheck is needed.
void check_login_password(LoginCheck& check) {
  if (!check.account || check.account->banned) {
    verify_password_of_nobody(check.password);
    check.right = false;
  } else {
    check.right = verify_password(check.password, check.account->password_hash);
  }
}

Reply end_login(Service& service, const LoginCheck& check) {
  if (!check.account) return nobody_failed(service, check.name, check.source);
  const Account& a = *check.account;
  if (a.banned) return refusal(403, MSG_BANNED);
  // The attempt is settled before the releases are read and the token is made, so the outcome of
  // the password check is recorded even if one of those later steps fails.
  auto outcome = service.storage.finish_login_attempt(check.attempt_id, a.id, check.source, check.right,
                                                      service_now(service), service.limits.login);
  if (!outcome) return internal_error(outcome.error());
  const bool now_locked = outcome->source_now_locked || outcome->account_now_locked;
  // One failure can begin the source's lock and the account's lock together, and then counts as
  // two lock-outs.
  for (const bool began : {outcome->source_now_locked, outcome->account_now_locked}) {
    if (!began) continue;
    service.lockouts.fetch_add(1);
    metrics::count_lockout();
  }
  if (!check.right) return now_locked ? refusal(429, MSG_LOCKED) : refusal(401, MSG_BAD_CREDENTIALS);
  auto releases = service.storage.list_releases();
  if (!releases) return internal_error(releases.error());
  // A token is good for nothing but fetching a release, so none is issued while there is no
  // release to fetch.
  if (releases->empty()) return refusal(503, MSG_NO_RELEASE);
  auto token = random_hex(32);
  if (!token) return internal_error(token.error());
  // The storage gets the hash and the client the token itself, so the stored records do not reveal
  // a usable token. The lifetime counts from begin_login's clock reading, which means that the
  // time spent on the password check comes off it.
  if (auto stored = service.storage.store_login_token(secret_hash(*token), a.id, check.now + service.options.token_ttl);
      !stored) {
    return internal_error(stored.error());
  }
  return accepted(
      {{std::string(c::MEMBER_TOKEN), *token}, {std::string(c::MEMBER_VERSIONS), versions_text(std::move(*releases))}});
}

// Exchanges a log-in token for a ticket to the client jar and, if the release has a protection
// component, a second ticket for that. The tickets are drawn before the exchange and go to the
// storage in the same call as the token, so a failure to draw one leaves the token unspent.
Reply handle_download_prepare(Service& service, const Form& form, const Caller& /*caller*/) {
  const std::string token = form_value(form, c::FIELD_TOKEN);
  const std::string version = form_value(form, c::FIELD_VERSION);
  const std::string launcher = form_value(form, c::FIELD_LAUNCHER);
  const bool has_fp = form.contains(c::FIELD_INSTALL_FP);
  const std::string install_fp = form_value(form, c::FIELD_INSTALL_FP);
  // Checks that need no token come first, so a request that cannot succeed
  // does not use the token up.
  if (!is_hex_of_length(token, 64)) return refusal(401, MSG_TOKEN_UNKNOWN);
  // Any launcher that names its release number is served (it checks the
  // echo in the answer itself), unless the node asks for a newer one: then
  // the player is told to update.
  if (!parse_release_number(launcher)) return refusal(400, MSG_OLD_LAUNCHER);
  // An empty launcher_min turns this check off. A launcher whose number equals the minimum is
  // served.
  if (!service.options.launcher_min.empty() &&
      compare_release_numbers(launcher, service.options.launcher_min) == std::strong_ordering::less) {
    return refusal(400, MSG_LAUNCHER_TOO_OLD);
  }
  // The field may be left out, but if it is sent it has to be 64 hex digits. An empty value is
  // therefore refused, while a missing field goes on as an empty string.
  if (has_fp && !is_hex_of_length(install_fp, 64)) return refusal(400, MSG_BAD_INSTALL_FP);
  if (!is_valid_version(version)) return refusal(404, MSG_UNKNOWN_VERSION);
  auto release = service.storage.find_release(version);
  if (!release) return internal_error(release.error());
  if (!*release) return refusal(404, MSG_UNKNOWN_VERSION);

  const std::int64_t now = service_now(service);
  const std::int64_t expires = now + service.options.ticket_ttl;
  auto client_ticket = random_hex(32);
  if (!client_ticket) return internal_error(client_ticket.error());
  const std::int64_t uses = service.limits.ticket_uses;
  // The 0 is the place of the account, which this function does not know: the token leads to it,
  // and the token is resolved in the storage. granted_file later reads the account from the stored
  // ticket.
  std::vector<TicketGrant> grants{
      {secret_hash(*client_ticket), 0, version, FileKind::Client, install_fp, expires, uses}};
  std::string protection_ticket;
  if ((*release)->protection) {
    auto t = random_hex(32);
    if (!t) return internal_error(t.error());
    protection_ticket = *t;
    grants.push_back({secret_hash(protection_ticket), 0, version, FileKind::Protection, install_fp, expires, uses});
  }
  auto exchanged = service.storage.exchange_token_for_tickets(secret_hash(token), now, grants);
  if (!exchanged) return internal_error(exchanged.error());
  if (exchanged->state == TokenState::Unknown) return refusal(401, MSG_TOKEN_UNKNOWN);
  if (exchanged->state == TokenState::Expired) return refusal(401, MSG_TOKEN_EXPIRED);
  // Asked at the exchange because an account can be banned after it has logged in.
  if (exchanged->banned) return refusal(403, MSG_BANNED);

  const Release& r = **release;
  Payload data{{std::string(c::MEMBER_CHANNEL), std::string(c::CHANNEL_OFFICIAL)},
               {std::string(c::MEMBER_LAUNCHER), launcher},
               {std::string(c::MEMBER_INSTALL_FP), install_fp},
               {std::string(c::MEMBER_DL), *client_ticket},
               {std::string(c::MEMBER_SHA256), r.client.sha256},
               {std::string(c::MEMBER_SIZE), std::to_string(r.client.size)},
               {std::string(c::MEMBER_FILENAME), r.client.filename},
               {std::string(c::MEMBER_DLL_DL), protection_ticket}};
  // Without a protection component the ticket member above is still sent, as an empty string,
  // while these three are left out.
  if (r.protection) {
    data[std::string(c::MEMBER_DLL_SHA256)] = r.protection->sha256;
    data[std::string(c::MEMBER_DLL_SIZE)] = std::to_string(r.protection->size);
    data[std::string(c::MEMBER_DLL_FILENAME)] = r.protection->filename;
  }
  return accepted(std::move(data));
}

// The token is taken before the platform is looked at, so questions about unknown platforms count
// too. find_launcher_file draws on the same bucket, so asking for the offer and then fetching the
// file costs two tokens.
Reply handle_launcher(Service& service, const Form& form, const Caller& caller) {
  auto allowed = take_tokens(service, service_now(service),
                             {{"launcher " + source_key(caller.address), service.limits.launcher_per_source}});
  if (!allowed) return internal_error(allowed.error());
  if (!*allowed) return refusal(429, MSG_TOO_FAST);
  const std::string platform = form_value(form, c::FIELD_PLATFORM);
  if (launcher_filename(platform).empty()) return refusal(404, MSG_NO_LAUNCHER);
  auto launchers = service.storage.list_launchers();
  if (!launchers) return internal_error(launchers.error());
  const auto newest = offered_launcher(*launchers, platform, service.options.rollout_key, caller.address);
  if (!newest) return refusal(404, MSG_NO_LAUNCHER);
  return accepted({{std::string(c::MEMBER_VERSION), newest->version},
                   {std::string(c::MEMBER_FILENAME), newest->filename},
                   {std::string(c::MEMBER_SIZE), std::to_string(newest->size)},
                   {std::string(c::MEMBER_SHA256), newest->sha256},
                   {std::string(c::MEMBER_PATH), launcher_path(*newest)}});
}

// Expects "<sha256>/<filename>" below the prefix. Without a slash the whole text is taken for the
// digest and the file name stays empty, which ends in the same 404 as an unknown file.
std::expected<Launcher, Reply> find_launcher_file(Service& service, std::string_view below_prefix,
                                                  const Caller& caller) {
  auto allowed = take_tokens(service, service_now(service),
                             {{"launcher " + source_key(caller.address), service.limits.launcher_per_source}});
  if (!allowed) return std::unexpected(internal_error(allowed.error()));
  if (!*allowed) return std::unexpected(refusal(429, MSG_TOO_FAST));
  const std::size_t slash = below_prefix.find('/');
  const std::string_view sha256 = below_prefix.substr(0, slash);
  const std::string_view filename =
      slash == std::string_view::npos ? std::string_view() : below_prefix.substr(slash + 1);
  // Upper-case digits are refused instead of folded, so a file has one path, and the loop below
  // can compare the digest as plain text.
  if (!is_hex_of_length(sha256, 64) || ascii_lower(sha256) != sha256 || filename.empty()) {
    return std::unexpected(refusal(404, MSG_NO_LAUNCHER));
  }
  auto launchers = service.storage.list_launchers();
  if (!launchers) return std::unexpected(internal_error(launchers.error()));
  // A halted build's file goes with its offer.
  for (const Launcher& l : *launchers) {
    if (l.sha256 == sha256 && l.filename == filename && l.rollout > 0) return l;
  }
  return std::unexpected(refusal(404, MSG_NO_LAUNCHER));
}

namespace {
std::expected<DownloadGrant, Reply> granted_file(Service& service, const TicketGrant& grant);
}  // namespace

// Spends a use first and looks up the file afterwards, so the use is gone even if granted_file
// then refuses because of a ban or a withdrawn release. peek_download_ticket gives the answer
// without that cost.
std::expected<DownloadGrant, Reply> check_download_ticket(Service& service, std::string_view ticket,
                                                          const Caller& /*caller*/) {
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(refusal(400, MSG_TICKET_FORMAT));
  const std::string hash = secret_hash(ticket);
  // Each request spends one of the ticket's few uses.
  auto use = service.storage.use_ticket(hash, service_now(service));
  if (!use) return std::unexpected(internal_error(use.error()));
  switch (use->state) {
    case TicketState::Valid: break;
    case TicketState::Unknown: return std::unexpected(refusal(403, MSG_TICKET_UNKNOWN));
    case TicketState::Expired: return std::unexpected(refusal(403, MSG_TICKET_EXPIRED));
    case TicketState::UsedUp: return std::unexpected(refusal(403, MSG_TICKET_USED_UP));
  }
  const TicketGrant& grant = use->grant;
  // The storage found the record by this hash already. Comparing again makes the grant depend on
  // the full hash, whatever way the storage matches its keys.
  if (!secret_equal(grant.ticket_hash, hash)) return std::unexpected(refusal(403, MSG_TICKET_UNKNOWN));
  return granted_file(service, grant);
}

// Makes the checks of check_download_ticket without spending a use, so it works out the ticket's
// state itself. A ticket whose expires_at equals the present second has expired, and that is
// reported ahead of having no uses left. The answer is a snapshot: another request may spend the
// last use right after it.
std::expected<DownloadGrant, Reply> peek_download_ticket(Service& service, std::string_view ticket) {
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(refusal(400, MSG_TICKET_FORMAT));
  const std::string hash = secret_hash(ticket);
  auto found = service.storage.find_ticket(hash);
  if (!found) return std::unexpected(internal_error(found.error()));
  if (!*found || !secret_equal((*found)->ticket_hash, hash)) return std::unexpected(refusal(403, MSG_TICKET_UNKNOWN));
  if ((*found)->expires_at <= service_now(service)) return std::unexpected(refusal(403, MSG_TICKET_EXPIRED));
  if ((*found)->uses_left <= 0) return std::unexpected(refusal(403, MSG_TICKET_USED_UP));
  return granted_file(service, **found);
}

namespace {

// Finds the file a ticket stands for as things are now. Account and release are looked up anew, so
// a ban or a withdrawal that comes after the ticket was issued still stops it. An account that no
// longer exists is answered like a banned one, and a release that is gone, or that has no
// protection component for a ticket naming one, gives 410.
std::expected<DownloadGrant, Reply> granted_file(Service& service, const TicketGrant& grant) {
  auto account = service.storage.find_account_by_id(grant.account_id);
  if (!account) return std::unexpected(internal_error(account.error()));
  if (!*account || (*account)->banned) return std::unexpected(refusal(403, MSG_BANNED));
  auto release = service.storage.find_release(grant.version);
  if (!release) return std::unexpected(internal_error(release.error()));
  if (!*release) return std::unexpected(refusal(410, MSG_WITHDRAWN));
  if (grant.kind == FileKind::Client) return DownloadGrant{(*release)->client};
  if (!(*release)->protection) return std::unexpected(refusal(410, MSG_WITHDRAWN));
  return DownloadGrant{*(*release)->protection};
}

}  // namespace

}  // namespace kelo::server
