// The account server's answers, apart from HTTP: health, sign-up, login,
// download tickets and the check of a ticket before a download. Each answer is
// a status and the payload that goes into the signed envelope; refusals carry
// ok "false" and a Chinese `msg` worded for the launcher's error classes
// ("密码" wrong password, "封禁" ban, "锁定"/"15 分钟" lock-out, "票据"/"过期"
// expired or used tickets).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "service/form.hpp"
#include "storage/storage.hpp"

namespace kelo::server {

using Payload = std::map<std::string, std::string, std::less<>>;

struct Reply {
  int status = 200;
  Payload data;
};

inline constexpr std::int64_t MAX_FAILED_LOGINS = 5;
inline constexpr std::int64_t LOCKOUT_SECONDS = 15 * 60;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

struct ServiceOptions {
  std::string server_name = "Kelo";
  std::int64_t token_ttl = 60 * 60;     // login token, seconds
  std::int64_t ticket_ttl = 30 * 60;    // download ticket, seconds
  std::function<std::int64_t()> clock;  // Unix seconds; the system clock when empty
};

struct Service {
  Storage& storage;
  ServiceOptions options;
  std::atomic<std::int64_t> last_purge{0};
};

[[nodiscard]] std::int64_t service_now(const Service& service);

// The sign-up rule for account names: 3 to 16 ASCII letters, digits or "_".
[[nodiscard]] bool is_valid_username(std::string_view name);

[[nodiscard]] Reply refusal(int status, std::string message);

// Who sent a request, as the front door saw it: the source address (the
// client's own, or the one a trusted proxy vouched for), in text form.
struct Caller {
  std::string address;
};

[[nodiscard]] Reply handle_health(Service& service);
[[nodiscard]] Reply handle_register(Service& service, const Form& form, const Caller& caller);
[[nodiscard]] Reply handle_login(Service& service, const Form& form, const Caller& caller);
[[nodiscard]] Reply handle_download_prepare(Service& service, const Form& form, const Caller& caller);

// A file a valid ticket may fetch.
struct DownloadGrant {
  ReleaseFile file;
};

// Checks the `dl` ticket of a download; a refusal otherwise.
[[nodiscard]] std::expected<DownloadGrant, Reply> check_download_ticket(Service& service, std::string_view ticket,
                                                                   const Caller& caller);

// Logs a storage failure and gives the answer that hides its details.
[[nodiscard]] Reply internal_error(const std::string& detail);

}  // namespace kelo::server
