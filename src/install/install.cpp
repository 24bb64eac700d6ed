// Install orchestration. Every check of the ticket runs before anything on disk
// is touched; from the lock on, the install locks of the place (the mods
// folder's, and the game folder's when the component goes there) are held
// until the function returns.
#include "install/install.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#include "api/download_request.hpp"
#include "core/limits.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"
#include "core/try.hpp"
#include "install/download.hpp"
#include "install/leftovers.hpp"
#include "install/lock.hpp"
#include "install/transaction.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "protocol/contract.hpp"
#include "protocol/names.hpp"
#include "protocol/refusals.hpp"

namespace kelo {
namespace fs = std::filesystem;

namespace {

// Read buffer size, in bytes, that this file passes to hash_open_file, both for the protection
// component's up-to-date check and for the re-check after installing.
constexpr std::size_t HASH_CHUNK = 65'536;

bool is_valid_version(std::string_view version) {
  return !version.empty() && version.size() <= 32 && std::ranges::all_of(version, protocol::is_name_byte);
}

// The checks after the channel and the launcher, in their fixed order.
std::expected<void, std::string> check_ticket_members(const DownloadTicket& t, std::string_view fingerprint) {
  if (!fingerprint.empty() && !digest_equal(t.install_fp, fingerprint)) {
    return std::unexpected(std::string("下载通道与安装目录绑定不匹配，请重新登录后重试"));
  }
  if (!t.dll_dl.empty() && (t.dll_sha256.empty() || t.dll_size == 0)) {
    return std::unexpected(std::string("防护组件信息不完整，请更新登录器后重试"));
  }
  if (!t.dll_filename.empty() && t.dll_filename != contract::PROTECTION_FILENAME) {
    return std::unexpected(std::string("防护组件文件名无效（必须为 keloguard.dll），请更新登录器或联系管理员"));
  }
  if (auto ok = check_client_filename(t.filename); !ok) return ok;
  if (auto ok = check_size_and_digest(t.size, t.sha256); !ok) return ok;
  if (auto ok = check_ticket("客户端", t.dl); !ok) return ok;
  if (!t.dll_dl.empty()) {
    if (auto ok = check_ticket("防护组件", t.dll_dl); !ok) return ok;
    if (auto ok = check_size_and_digest(t.dll_size, t.dll_sha256); !ok) return ok;
  }
  return {};
}

// The ticket checks, in their fixed order; `fingerprint` is empty when none
// was sent. A ticket that fails them is the server's answer refused here.
std::expected<void, Failure> check_download_ticket(const DownloadTicket& t, std::string_view fingerprint) {
  if (t.channel != contract::CHANNEL_OFFICIAL) {
    return fail(FailureKind::Server, "下载通道元数据缺失或无效，请更新登录器或联系管理员");
  }
  if (t.launcher != LAUNCHER_VERSION) {
    // The server's own refusal for an outdated launcher: the window offers the update either way.
    return fail(FailureKind::LauncherTooOld, std::string(refusals::LAUNCHER_TOO_OLD));
  }
  return of_kind(FailureKind::Server, check_ticket_members(t, fingerprint));
}

}  // namespace

// Parses a decimal byte count, with one optional leading plus sign. Bad input has no separate
// error: empty text, a lone "+", a minus sign, a space or an overflow all give 0, the same result
// as "0".
std::uint64_t read_ticket_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has value 1844674407370955161 and digit 5, the limit is
    // the same number, and it passes; with a last digit of 6 the limit drops by one and the result
    // is 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Only copies and converts the payload's fields. Nothing is judged here, so a ticket must go
// through check_download_ticket before its names, sizes or digests are used.
DownloadTicket read_download_ticket(const Payload& payload) {
  DownloadTicket t;
  t.channel = text_field(payload, contract::MEMBER_CHANNEL);
  t.launcher = text_field(payload, contract::MEMBER_LAUNCHER);
  t.install_fp = text_field(payload, contract::MEMBER_INSTALL_FP);
  t.dl = text_field(payload, contract::MEMBER_DL);
  t.sha256 = text_field(payload, contract::MEMBER_SHA256);
  t.size = read_ticket_size(text_field(payload, contract::MEMBER_SIZE));
  t.filename = text_field(payload, contract::MEMBER_FILENAME);
  t.dll_dl = text_field(payload, contract::MEMBER_DLL_DL);
  t.dll_sha256 = text_field(payload, contract::MEMBER_DLL_SHA256);
  t.dll_size = read_ticket_size(text_field(payload, contract::MEMBER_DLL_SIZE));
  t.dll_filename = text_field(payload, contract::MEMBER_DLL_FILENAME);
  return t;
}

std::string install_fingerprint(const fs::path& mods) {
  // The canonical path makes different spellings of one folder hash alike. If it cannot be
  // obtained, the path is hashed as given, so the fingerprint then depends on how the caller wrote
  // it.
  auto canonical = platform::canonical_path(mods);
  const std::string text = platform::path_text(canonical ? *canonical : mods);
  // No digest is made of an empty text: the empty result tells run_install to leave the field out
  // of the request.
  if (text.empty()) return {};
  return sha256_hex(text);
}

std::expected<void, std::string> check_client_filename(std::string_view name) {
  if (!protocol::is_client_jar_filename(name)) return std::unexpected(std::string("下载文件名无效，请联系管理员"));
  return {};
}

// Shared by the client jar and the protection component; the digest must be 64 hex digits, the
// length of a SHA-256 in hex.
std::expected<void, std::string> check_size_and_digest(std::uint64_t size, std::string_view digest) {
  if (!is_valid_file_size(size) || !is_hex_of_length(digest, 64)) {
    return std::unexpected(std::string("下载校验信息无效，请联系管理员"));
  }
  return {};
}

// The label only starts the error text, so the same check can name either the client or the
// component.
std::expected<void, std::string> check_ticket(std::string_view label, std::string_view ticket) {
  if (!is_hex_of_length(ticket, 64)) return std::unexpected(std::string(label) + "下载票据无效，请重新登录后重试");
  return {};
}

std::string default_mods_folder() {
  const fs::path game = fs::path(".minecraft") / "mods";
  const auto home = platform::user_data_folder();
  return platform::path_text(home ? *home / game : game);
}

std::expected<void, std::string> reverify_installed_file(const platform::SafeFolder& folder, const fs::path& name,
                                                         std::string_view sha256) {
  auto file = folder.open_file(name, platform::OpenMode::Read);
  if (!file) return std::unexpected("无法复核已安装文件: " + file.error().text);
  auto hashed = hash_open_file(*file, HASH_CHUNK);
  if (!hashed) return std::unexpected("无法复核已安装文件: " + hashed.error().text);
  file->close();
  if (!digest_equal(hashed->digest.finish_hex(), sha256)) {
    (void)folder.remove_file(name);
    return std::unexpected(std::string("安装后完整性复核失败，已删除可疑文件，请重试"));
  }
  return {};
}

std::expected<std::optional<StagedFile>, Failure> prepare_protection_component(
    ApiClient& client, std::string_view dll_dl, std::string_view dll_sha256, std::uint64_t dll_size,
    const platform::SafeFolder& game, const ProgressSink& progress) {
  KELO_TRY(of_kind(FailureKind::Server, check_size_and_digest(dll_size, dll_sha256)));
  const fs::path name = platform::path_from_text(contract::PROTECTION_FILENAME);
  // Already current: nothing is downloaded, replaced or reported. A target
  // that cannot be read, or that is not this user's own file (someone else
  // could change it later), simply goes on to the download and is replaced.
  if (auto installed = game.open_file(name, platform::OpenMode::Read); installed) {
    auto own = installed->is_own_private();
    auto hashed = hash_open_file(*installed, HASH_CHUNK);
    if (own && *own && hashed && digest_equal(hashed->digest.finish_hex(), dll_sha256)) return std::nullopt;
  }
  const std::string url = KELO_TRY(of_kind(FailureKind::Server, download_url(client, dll_dl)));
  return std::optional<StagedFile>(
      KELO_TRY(download_verified_file(client, dll_dl, game, name, dll_size, dll_sha256, url, "防护组件", progress)));
}

namespace {

// How long the protection step waits for another installation under the same
// game folder (another mods folder there) to finish with it.
constexpr auto GAME_FOLDER_LOCK_WAIT = std::chrono::minutes(5);

// The installation; `client` is null when the process-wide client could not be
// created, and the request step then fails with `creation_error`. Every step
// on the folders fails as a local failure; the request, the ticket and the
// downloads carry the kinds they arose with.
std::expected<fs::path, Failure> run_install(ApiClient* client, const std::string& creation_error,
                                             std::string_view token, std::string_view version,
                                             const InstallPlace& place, const ProgressSink& progress) {
  if (!is_hex_of_length(token, 64)) return fail(FailureKind::Local, "未登录或登录票据无效，请先登录");
  if (!is_valid_version(version)) return fail(FailureKind::Local, "客户端版本无效");
  report(progress, 2, "申请下载票据…");

  // The folder is locked before the one-use token is spent. Every file
  // operation in the mods folder and the game folder goes through the
  // handles the place holds: a parent swapped later redirects nothing.
  const platform::SafeFolder& mods = place.mods;
  PlaceLocks locks = KELO_TRY(of_kind(FailureKind::Local, lock_install_place(place)));

  const std::string fingerprint = install_fingerprint(place.chosen);
  FormFields fields;
  fields.reserve(4);
  fields.emplace_back(contract::FIELD_TOKEN, token);  // in place: the token is a secret
  fields.emplace_back(contract::FIELD_VERSION, version);
  fields.emplace_back(contract::FIELD_LAUNCHER, LAUNCHER_VERSION);
  if (!fingerprint.empty()) fields.emplace_back(contract::FIELD_INSTALL_FP, fingerprint);
  if (client == nullptr) return fail(FailureKind::Local, creation_error);
  const DownloadTicket ticket =
      read_download_ticket(KELO_TRY(signed_request(*client, contract::PATH_DOWNLOAD_PREPARE, fields)));
  KELO_TRY(check_download_ticket(ticket, fingerprint));

  // Both names are checked, and the game folder, which other mods folders
  // share and where keloguard.dll, its partial file and record lie, is
  // locked before anything is downloaded; a second installation there waits
  // for this one.
  const fs::path jar = platform::path_from_text(ticket.filename);
  const fs::path component_name = platform::path_from_text(contract::PROTECTION_FILENAME);
  const bool with_component = !ticket.dll_dl.empty();
  KELO_TRY(of_kind(FailureKind::Local,
                   locks.check_targets(place, jar, with_component ? std::optional(component_name) : std::nullopt,
                                       GAME_FOLDER_LOCK_WAIT)));

  // Both files are downloaded and verified before either is put in place.
  report(progress, 5, "下载中…");
  const std::string url = KELO_TRY(of_kind(FailureKind::Server, download_url(*client, ticket.dl)));
  std::vector<StagedInstall> files;
  files.push_back(StagedInstall{KELO_TRY(download_verified_file(*client, ticket.dl, mods, jar, ticket.size,
                                                                ticket.sha256, url, "下载中", progress)),
                                jar,
                                {}});
  bool component_staged = false;
  if (with_component) {
    report(progress, 98, "安装防护组件…");
    auto component = KELO_TRY(
        prepare_protection_component(*client, ticket.dll_dl, ticket.dll_sha256, ticket.dll_size, place.game, progress));
    if (component) {
      files.push_back(StagedInstall{std::move(*component), component_name, {}});
      component_staged = true;
    }
  }

  report(progress, 96, "安装…");
  files.front().replaced = KELO_TRY(of_kind(FailureKind::Local, find_replaced_client_jars(mods, ticket.filename)));
  KELO_TRY(of_kind(FailureKind::Local, install_staged_files(std::move(files))));
  KELO_TRY(of_kind(FailureKind::Local, reverify_installed_file(mods, jar, ticket.sha256)));
  if (component_staged)
    KELO_TRY(of_kind(FailureKind::Local, reverify_installed_file(place.game, component_name, ticket.dll_sha256)));
  std::vector<std::string> kept = remove_stale_leftovers(mods);
  if (locks.holds_game_folder()) std::ranges::move(remove_stale_leftovers(place.game), std::back_inserter(kept));
  for (const auto& message : kept) report(progress, 100, message);
  report(progress, 100, "完成");
  return mods.path() / jar;
}

}  // namespace

std::expected<fs::path, Failure> install_client(ApiClient& client, std::string_view token, std::string_view version,
                                                const InstallPlace& place, const ProgressSink& progress) {
  return run_install(&client, {}, token, version, place, progress);
}

std::expected<fs::path, Failure> install_client(std::string_view token, std::string_view version,
                                                const InstallPlace& place, const ProgressSink& progress) {
  auto client = shared_api_client();
  if (!client) return run_install(nullptr, client.error(), token, version, place, progress);
  return run_install(client->get(), {}, token, version, place, progress);
}

}  // namespace kelo
