// The account server's answers, apart from HTTP: health, sign-up, login,
// download tickets, the check of a ticket before a download, and the current
// launcher of a platform. Each answer is
// a status and the payload that goes into the signed envelope; refusals carry
// ok "false" and a Chinese `msg` worded for the launcher's error classes
// ("密码" wrong password, "封禁" ban, "锁定"/"15 分钟" lock-out, "频繁" rate
// limits, "票据"/"过期" expired or used tickets).
//
// Fair limits, all kept in storage so that several servers on one database
// share them: token buckets per source address for login and sign-up and one
// for sign-up from everywhere; login failures locked per (account, source) and
// per account (LoginRules); download tickets that serve a few requests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/net.hpp"
#include "service/form.hpp"
#include "storage/storage.hpp"

namespace kelo::server {

using Payload = std::map<std::string, std::string, std::less<>>;

struct Reply {
  int status = 200;
  Payload data;
};

inline constexpr std::int64_t LOCKOUT_SECONDS = 15 * 60;

// A token bucket: `capacity` requests at once, then `per_second` on average.
struct BucketRule {
  double capacity = 1;
  double per_second = 1;
};

// The defaults stay out of the way of players (a household or an internet
// cafe behind one address included) and of test suites, and cap what one
// address costs: a login or sign-up costs one Argon2id hash.
struct Limits {
  BucketRule login_per_source{100, 1.0};            // 100 at once, then one a second
  BucketRule register_per_source{10, 10.0 / 3600};  // 10 at once, then 10 an hour
  BucketRule register_everywhere{60, 0.5};          // 60 at once, then 1800 an hour
  LoginRules login;                                 // 5 per source, 50 per account, 15 minutes
  std::int64_t ticket_uses = 4;                     // a download, a resume and a restart, with one to spare
  // /api/launcher and the launcher files together: every launcher of a
  // household or an internet cafe starting at once, then a check or a
  // download piece every half second.
  BucketRule launcher_per_source{120, 2.0};
};

struct ServiceOptions {
  std::string server_name = "Kelo";
  std::int64_t token_ttl = 60 * 60;     // login token, seconds
  std::int64_t ticket_ttl = 30 * 60;    // download ticket, seconds
  std::function<std::int64_t()> clock;  // Unix seconds; the system clock when empty
  // Download tickets go to launchers of this release number or newer; empty:
  // to every launcher that sends a release number.
  std::string launcher_min;
  // Decides which players a staged launcher rollout reaches (rollout_key_from).
  std::string rollout_key;
};

struct Service {
  Storage& storage;
  ServiceOptions options;
  std::atomic<std::int64_t> last_purge{0};
  Limits limits{};
  // Counted for monitoring: locks that began (per source or per account), and
  // requests refused by a rate limit or because attempts were in flight.
  std::atomic<std::uint64_t> lockouts{0};
  std::atomic<std::uint64_t> rate_limited{0};
};

[[nodiscard]] std::int64_t service_now(const Service& service);

// The rule for the server's name, which launchers show: 1 to 100 bytes of
// UTF-8 text without control characters.
[[nodiscard]] bool is_valid_server_name(std::string_view name);

[[nodiscard]] Reply refusal(int status, std::string message);

// How long a client refused with 429 should wait before asking again: the
// rest of a lock-out, or a moment for a rate limit.
[[nodiscard]] std::int64_t retry_after_seconds(const Reply& reply);

// Where a numeric source address stands for the limits: its source, an IPv4
// address as it is (also when written IPv4-mapped) or an IPv6 address's /64
// (one subscriber's usual share), and the network of its neighbours, an
// IPv4 /24 or an IPv6 /56 (a subscriber's usual delegation); the bits past
// each prefix are zero. nullopt for anything else.
struct AddressPlaces {
  platform::IpAddress source;
  platform::IpAddress network;
  bool written_ipv4 = false;  // the address was written as a plain IPv4 address
};
[[nodiscard]] std::optional<AddressPlaces> address_places(std::string_view address);

// The key under which limits count a source address: its source place in
// text (an IPv6 one with "/64"), anything else as given.
[[nodiscard]] std::string source_key(std::string_view address);

// The network a source address belongs to, for limits shared by neighbours:
// its network place in text ("/24" or "/56" after it), anything else as
// given.
[[nodiscard]] std::string network_key(std::string_view address);

// Who sent a request, as the front door saw it: the source address (the
// client's own, or the one a trusted proxy vouched for), in text form.
struct Caller {
  std::string address;
};

[[nodiscard]] Reply handle_health(Service& service);
// Sign-up and login in steps, so that the front can refuse cheaply before a
// request waits for the password hash, and so that only the hash runs on the
// hashing pool: admit_* checks the form and the source's rate bucket (a
// refusal, or nothing when the request may go on); begin_* asks the storage
// (a refusal, or what to hash), the middle step only hashes, end_* records
// the result and answers.
[[nodiscard]] std::optional<Reply> admit_register(Service& service, const Form& form, const Caller& caller);
[[nodiscard]] std::optional<Reply> admit_login(Service& service, const Form& form, const Caller& caller);

struct SignUp {
  std::string name;
  std::string password;
  std::int64_t now = 0;
  bool taken = false;  // the name has an account: hashed for the time only
  std::expected<std::string, std::string> hash = std::unexpected(std::string("not hashed"));
};
[[nodiscard]] std::expected<SignUp, Reply> begin_register(Service& service, const Form& form, const Caller& caller);
void hash_sign_up(SignUp& sign_up);
[[nodiscard]] Reply end_register(Service& service, const SignUp& sign_up);

struct LoginCheck {
  std::string name;
  std::string password;
  std::string source;  // source_key of the caller
  std::int64_t now = 0;
  // nullopt for a name without an account; a banned one is checked for the
  // time only.
  std::optional<Account> account;
  std::int64_t attempt_id = 0;  // the reservation (an account not banned)
  bool right = false;           // the password is the account's
};
[[nodiscard]] std::expected<LoginCheck, Reply> begin_login(Service& service, const Form& form, const Caller& caller);
void check_login_password(LoginCheck& check);
[[nodiscard]] Reply end_login(Service& service, const LoginCheck& check);
[[nodiscard]] Reply handle_download_prepare(Service& service, const Form& form, const Caller& caller);
// The newest launcher of the form's platform: version, filename, size,
// sha256 and the path of its file on the origin.
[[nodiscard]] Reply handle_launcher(Service& service, const Form& form, const Caller& caller);
// The launcher whose file is at LAUNCHER_FILES_PREFIX + `below_prefix`
// (<sha256>/<filename>), counted against the source's launcher allowance; a
// refusal when it is not published (any more).
[[nodiscard]] std::expected<Launcher, Reply> find_launcher_file(Service& service, std::string_view below_prefix,
                                                                const Caller& caller);

// A file a valid ticket may fetch.
struct DownloadGrant {
  ReleaseFile file;
};

// Checks the `dl` ticket of a download and spends one of its uses; a refusal otherwise.
[[nodiscard]] std::expected<DownloadGrant, Reply> check_download_ticket(Service& service, std::string_view ticket,
                                                                        const Caller& caller);
// The same checks without spending a use: what the ticket would serve, so
// that the file can be made ready before the use is spent.
[[nodiscard]] std::expected<DownloadGrant, Reply> peek_download_ticket(Service& service, std::string_view ticket);

// Logs a storage failure and gives the answer that hides its details.
[[nodiscard]] Reply internal_error(const std::string& detail);

}  // namespace kelo::server
