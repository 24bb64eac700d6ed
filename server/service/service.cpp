#include "service/service.hpp"

#include <algorithm>
#include <chrono>

#include "api/contract.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"
#include "service/files.hpp"
#include "service/passwords.hpp"
#include "platform/platform.hpp"
#include "service/releases.hpp"

namespace kelo::server {
namespace {

namespace c = contract;

constexpr const char* MSG_BAD_CREDENTIALS = "账号或密码错误";
constexpr const char* MSG_LOCKED = "登录失败次数过多，账号已锁定，请 15 分钟后再试";
constexpr const char* MSG_BANNED = "该账号已被封禁，请联系管理员";
constexpr const char* MSG_TOKEN_UNKNOWN = "登录票据无效或已使用，请重新登录";
constexpr const char* MSG_TOKEN_EXPIRED = "登录票据已过期，请重新登录";
constexpr const char* MSG_NO_RELEASE = "服务器暂无可安装的版本，请稍后再试";
constexpr const char* MSG_UNKNOWN_VERSION = "所选版本不存在，请重新登录后刷新版本列表";
constexpr const char* MSG_OLD_LAUNCHER = "登录器版本不受支持，请更新登录器后重试";
constexpr const char* MSG_BAD_INSTALL_FP = "安装目录指纹无效";
constexpr const char* MSG_TICKET_FORMAT = "下载票据格式无效，请重新登录";
constexpr const char* MSG_TICKET_UNKNOWN = "下载票据无效，请重新登录后重试";
constexpr const char* MSG_TICKET_EXPIRED = "下载票据已过期，请重新登录后重试";
constexpr const char* MSG_WITHDRAWN = "该版本已下架，请重新登录后刷新版本列表";

Reply accepted(Payload data) {
  data[std::string(c::MEMBER_OK)] = "true";
  return Reply{200, std::move(data)};
}

// Hashes of secrets as they are stored; hex case does not matter to clients.
std::string secret_hash(std::string_view secret) { return sha256_hex(ascii_lower(secret)); }

// Expired tokens and tickets are dropped now and then, not on every request.
void purge_now_and_then(Service& service, std::int64_t now) {
  std::int64_t last = service.last_purge.load();
  if (now - last < 600 || !service.last_purge.compare_exchange_strong(last, now)) return;
  if (auto purged = service.storage.purge_expired(now); !purged) (void)internal_error(purged.error());
}

}  // namespace

bool is_valid_username(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  return std::ranges::all_of(name, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

std::int64_t service_now(const Service& service) {
  if (service.options.clock) return service.options.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Reply refusal(int status, std::string message) {
  return Reply{status, {{std::string(c::MEMBER_OK), "false"}, {std::string(c::MEMBER_MSG), std::move(message)}}};
}

Reply internal_error(const std::string& detail) {
  platform::write_stderr("kelo-server: " + detail + "\n");
  return refusal(500, "服务器内部错误，请稍后再试");
}

Reply handle_health(Service& service) {
  auto releases = service.storage.list_releases();
  if (!releases) return internal_error(releases.error());
  return accepted({{std::string(c::MEMBER_NAME), service.options.server_name},
                   {std::string(c::MEMBER_VERSIONS), versions_text(std::move(*releases))}});
}

Reply handle_register(Service& service, const Form& form, const Caller& /*caller*/) {
  const std::string name = form_value(form, c::FIELD_USERNAME);
  const std::string password = form_value(form, c::FIELD_PASSWORD);
  if (!is_valid_username(name)) return refusal(400, "账号须为 3-16 位字母、数字或下划线");
  if (password.size() < 6) return refusal(400, "密码至少 6 位");
  if (password.size() > MAX_PASSWORD_BYTES) return refusal(400, "密码过长（最多 1024 字节）");
  auto existing = service.storage.find_account(name);
  if (!existing) return internal_error(existing.error());
  if (*existing) return refusal(409, "该账号已被注册");
  auto hash = hash_password(password);
  if (!hash) return internal_error(hash.error());
  auto created = service.storage.create_account(name, *hash, service_now(service));
  if (!created) return internal_error(created.error());
  if (!*created) return refusal(409, "该账号已被注册");
  return accepted({{std::string(c::MEMBER_MSG), "注册成功，请登录"}});
}

Reply handle_login(Service& service, const Form& form, const Caller& /*caller*/) {
  const std::string name = form_value(form, c::FIELD_USERNAME);
  const std::string password = form_value(form, c::FIELD_PASSWORD);
  // Names that break the sign-up rule cannot exist; nothing to look up.
  if (!is_valid_username(name) || password.size() > MAX_PASSWORD_BYTES) return refusal(401, MSG_BAD_CREDENTIALS);
  auto account = service.storage.find_account(name);
  if (!account) return internal_error(account.error());
  const std::int64_t now = service_now(service);
  purge_now_and_then(service, now);
  if (!*account) {
    verify_password_of_nobody(password);
    return refusal(401, MSG_BAD_CREDENTIALS);
  }
  const Account& a = **account;
  // While locked, passwords are not even tried: the lock stops guessing.
  if (a.locked_until > now) return refusal(429, MSG_LOCKED);
  if (!verify_password(password, a.password_hash)) {
    auto outcome = service.storage.record_login_failure(a.id, MAX_FAILED_LOGINS, now + LOCKOUT_SECONDS);
    if (!outcome) return internal_error(outcome.error());
    return outcome->now_locked ? refusal(429, MSG_LOCKED) : refusal(401, MSG_BAD_CREDENTIALS);
  }
  if (a.banned) return refusal(403, MSG_BANNED);
  if (a.failed_logins != 0) {
    if (auto reset = service.storage.record_login_success(a.id); !reset) return internal_error(reset.error());
  }
  auto releases = service.storage.list_releases();
  if (!releases) return internal_error(releases.error());
  if (releases->empty()) return refusal(503, MSG_NO_RELEASE);
  auto token = random_hex(32);
  if (!token) return internal_error(token.error());
  if (auto stored = service.storage.store_login_token(secret_hash(*token), a.id, now + service.options.token_ttl);
      !stored) {
    return internal_error(stored.error());
  }
  return accepted(
      {{std::string(c::MEMBER_TOKEN), *token}, {std::string(c::MEMBER_VERSIONS), versions_text(std::move(*releases))}});
}

Reply handle_download_prepare(Service& service, const Form& form, const Caller& /*caller*/) {
  const std::string token = form_value(form, c::FIELD_TOKEN);
  const std::string version = form_value(form, c::FIELD_VERSION);
  const std::string launcher = form_value(form, c::FIELD_LAUNCHER);
  const bool has_fp = form.contains(c::FIELD_INSTALL_FP);
  const std::string install_fp = form_value(form, c::FIELD_INSTALL_FP);
  // Checks that need no token come first, so a request that cannot succeed
  // does not use the token up.
  if (!is_hex_of_length(token, 64)) return refusal(401, MSG_TOKEN_UNKNOWN);
  if (launcher != LAUNCHER_VERSION) return refusal(400, MSG_OLD_LAUNCHER);
  if (has_fp && !is_hex_of_length(install_fp, 64)) return refusal(400, MSG_BAD_INSTALL_FP);
  if (!is_valid_version(version)) return refusal(404, MSG_UNKNOWN_VERSION);
  auto release = service.storage.find_release(version);
  if (!release) return internal_error(release.error());
  if (!*release) return refusal(404, MSG_UNKNOWN_VERSION);

  const std::int64_t now = service_now(service);
  const std::int64_t expires = now + service.options.ticket_ttl;
  auto client_ticket = random_hex(32);
  if (!client_ticket) return internal_error(client_ticket.error());
  std::vector<TicketGrant> grants{{secret_hash(*client_ticket), 0, version, FileKind::Client, install_fp, expires}};
  std::string protection_ticket;
  if ((*release)->protection) {
    auto t = random_hex(32);
    if (!t) return internal_error(t.error());
    protection_ticket = *t;
    grants.push_back({secret_hash(protection_ticket), 0, version, FileKind::Protection, install_fp, expires});
  }
  auto exchanged = service.storage.exchange_token_for_tickets(secret_hash(token), now, grants);
  if (!exchanged) return internal_error(exchanged.error());
  if (exchanged->state == TokenState::Unknown) return refusal(401, MSG_TOKEN_UNKNOWN);
  if (exchanged->state == TokenState::Expired) return refusal(401, MSG_TOKEN_EXPIRED);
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
  if (r.protection) {
    data[std::string(c::MEMBER_DLL_SHA256)] = r.protection->sha256;
    data[std::string(c::MEMBER_DLL_SIZE)] = std::to_string(r.protection->size);
    data[std::string(c::MEMBER_DLL_FILENAME)] = r.protection->filename;
  }
  return accepted(std::move(data));
}

std::expected<DownloadGrant, Reply> check_download_ticket(Service& service, std::string_view ticket,
                                                           const Caller& /*caller*/) {
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(refusal(400, MSG_TICKET_FORMAT));
  const std::string hash = secret_hash(ticket);
  auto grant = service.storage.find_ticket(hash);
  if (!grant) return std::unexpected(internal_error(grant.error()));
  if (!*grant || !secret_equal((*grant)->ticket_hash, hash)) return std::unexpected(refusal(403, MSG_TICKET_UNKNOWN));
  if ((*grant)->expires_at <= service_now(service)) return std::unexpected(refusal(403, MSG_TICKET_EXPIRED));
  auto account = service.storage.find_account_by_id((*grant)->account_id);
  if (!account) return std::unexpected(internal_error(account.error()));
  if (!*account || (*account)->banned) return std::unexpected(refusal(403, MSG_BANNED));
  auto release = service.storage.find_release((*grant)->version);
  if (!release) return std::unexpected(internal_error(release.error()));
  if (!*release) return std::unexpected(refusal(410, MSG_WITHDRAWN));
  if ((*grant)->kind == FileKind::Client) return DownloadGrant{(*release)->client};
  if (!(*release)->protection) return std::unexpected(refusal(410, MSG_WITHDRAWN));
  return DownloadGrant{*(*release)->protection};
}

}  // namespace kelo::server
