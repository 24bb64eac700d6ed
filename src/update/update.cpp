#include "update/update.hpp"

#include <algorithm>
#include <thread>

#include "core/version.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"
#include "protocol/version.hpp"

namespace kelo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_LENGTH = 128;
constexpr std::size_t MAX_PATH_LENGTH = 512;
// Removal of the replaced launcher on Windows, where it runs until the new one
// has reported: tries, and the pause between them.
constexpr int REMOVAL_TRIES = 40;
constexpr std::chrono::milliseconds REMOVAL_PAUSE{250};

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string invalid(std::string_view member) { return "登录器更新信息无效: " + std::string(member); }

// One plain file name: name bytes only, no leading dot, no "..".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name.size() <= MAX_NAME_LENGTH && name.front() != '.' &&
         name.find("..") == std::string_view::npos && std::ranges::all_of(name, is_name_byte);
}

// A path below the launcher files prefix: plain names separated by single slashes.
bool is_launcher_path(std::string_view path) {
  if (!path.starts_with(contract::LAUNCHER_FILES_PREFIX) || path.size() > MAX_PATH_LENGTH) return false;
  std::string_view rest = path.substr(contract::LAUNCHER_FILES_PREFIX.size());
  if (rest.empty()) return false;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!is_plain_name(part)) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return false;
  }
  return true;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// The message of a folder that takes no new file: where the launcher is, and
// who can update it.
std::string unwritable_folder(const fs::path& program, const std::string& reason) {
  return "登录器所在目录不可写入（" + reason + "）: " + platform::path_text(program) +
         "。请通过运营方提供的安装包或安装程序更新登录器。";
}

// Puts the previous launcher back after the new one was moved in place.
std::string restore(const LauncherFiles& files, const std::string& what) {
  if (auto back = platform::rename_replace(files.kept, files.program); !back) {
    return what + "；恢复原登录器失败（" + back.error().text + "），原登录器保存在 " + platform::path_text(files.kept);
  }
  return what + "，已恢复原登录器";
}

}  // namespace

std::expected<LauncherOffer, std::string> read_launcher_offer(const Payload& payload) {
  LauncherOffer offer;
  offer.version = text_field(payload, contract::MEMBER_VERSION);
  offer.filename = text_field(payload, contract::MEMBER_FILENAME);
  offer.size = read_ticket_size(text_field(payload, contract::MEMBER_SIZE));
  offer.sha256 = text_field(payload, contract::MEMBER_SHA256);
  offer.path = text_field(payload, contract::MEMBER_PATH);
  if (!parse_release_number(offer.version)) return std::unexpected(invalid(contract::MEMBER_VERSION));
  if (!is_plain_name(offer.filename)) return std::unexpected(invalid(contract::MEMBER_FILENAME));
  if (auto checked = check_size_and_digest(offer.size, offer.sha256); !checked) return std::unexpected(checked.error());
  if (!is_launcher_path(offer.path)) return std::unexpected(invalid(contract::MEMBER_PATH));
  return offer;
}

bool is_newer_launcher(std::string_view offered, std::string_view running) {
  const auto order = compare_release_numbers(offered, running);
  return order && *order == std::strong_ordering::greater;
}

namespace {

// The name the server gives builds for this program's system.
std::string_view launcher_platform() {
  switch (platform::program_system()) {
    case platform::ProgramSystem::Windows: return contract::PLATFORM_WINDOWS;
    case platform::ProgramSystem::Linux: break;
  }
  return contract::PLATFORM_LINUX;
}

}  // namespace

std::expected<std::optional<LauncherOffer>, std::string> check_launcher_update(ApiClient& client) {
  auto answer = signed_request(client, contract::PATH_LAUNCHER,
                               {{std::string(contract::FIELD_PLATFORM), std::string(launcher_platform())}});
  if (!answer) {
    // The signed refusal for a platform without a launcher (its text comes
    // tagged, as every refusal does).
    if (answer.error().ends_with(refusals::NO_LAUNCHER)) return std::nullopt;
    return std::unexpected(answer.error());
  }
  // An equal or older version is no update, whatever else the answer holds.
  if (!is_newer_launcher(text_field(*answer, contract::MEMBER_VERSION), LAUNCHER_VERSION)) return std::nullopt;
  auto offer = read_launcher_offer(*answer);
  if (!offer) return std::unexpected(offer.error());
  return std::optional<LauncherOffer>(std::move(*offer));
}

LauncherFiles launcher_files(const fs::path& program) {
  return {program, with_suffix(program, ".update"), with_suffix(program, ".old")};
}

std::expected<void, std::string> install_launcher_update(ApiClient& client, const LauncherOffer& offer,
                                                         const fs::path& program, const UpdateOptions& options,
                                                         const ProgressSink& progress) {
  const LauncherFiles files = launcher_files(program);

  // Whether the folder takes the download is learnt by creating its file
  // there; the download then resumes or replaces what this left.
  {
    auto probe =
        platform::File::open_regular(with_suffix(files.download, ".partial"), platform::OpenMode::CreateReadWrite);
    if (!probe) {
      if (probe.error().not_regular) {
        return std::unexpected("下载文件位置不是普通文件: " + platform::path_text(files.download) + ".partial");
      }
      return std::unexpected(unwritable_folder(program, platform::local_reason(probe.error())));
    }
  }

  const std::string label = "登录器 " + offer.version;
  report(progress, 0, label + " · 下载中");
  const std::string url = client_origin(client) + offer.path;
  auto downloaded =
      download_verified_url(client, url, files.download, offer.size, offer.sha256, label + " · 下载中", progress);
  if (!downloaded) return std::unexpected(downloaded.error());
  if (auto mode = downloaded->file().copy_mode_from(program); !mode) {
    return std::unexpected("无法设置新登录器的权限: " + mode.error().text);
  }
  if (auto flushed = downloaded->file().flush_to_device(); !flushed) {
    return std::unexpected("保存下载文件失败: " + flushed.error().text);
  }

  // A previous launcher kept by an earlier update is no longer needed.
  if (auto gone = platform::remove_file(files.kept); !gone && !gone.error().not_found) {
    return std::unexpected("无法删除旧版登录器 " + platform::path_text(files.kept) + ": " + gone.error().text);
  }
  report(progress, 96, "替换登录器…");
  const fs::path staged = downloaded->path();
  downloaded->file().close();
  if (auto swapped = platform::replace_running_program(staged, program, files.kept); !swapped) {
    return std::unexpected("替换登录器失败: " + swapped.error().text);
  }
  downloaded->persist();

  report(progress, 98, "启动新版本登录器…");
  auto started = platform::start_and_await_report(program, options.start_args, options.start_deadline);
  if (!started) return std::unexpected(restore(files, "新版本登录器无法启动（" + started.error().text + "）"));
  switch (started->outcome) {
    case platform::StartOutcome::Reported: break;
    case platform::StartOutcome::Exited:
      return std::unexpected(
          restore(files, "新版本登录器启动失败（退出码 " + std::to_string(started->exit_code) + "）"));
    case platform::StartOutcome::TimedOut: return std::unexpected(restore(files, "新版本登录器未在限定时间内启动"));
  }
  // Where the running program's file may go (not on Windows), it goes now.
  (void)platform::remove_file(files.kept);
  report(progress, 100, "登录器已更新到 " + offer.version);
  return {};
}

std::expected<std::optional<std::string>, std::string> update_running_launcher(const UpdateOptions& options,
                                                                               const ProgressSink& progress) {
  auto client = shared_api_client();
  if (!client) return std::unexpected(client.error());
  report(progress, 0, "检查登录器更新…");
  auto offer = check_launcher_update(**client);
  if (!offer) return std::unexpected("检查登录器更新失败: " + offer.error());
  if (!*offer) return std::nullopt;
  auto program = platform::running_executable();
  if (!program) return std::unexpected("无法确定登录器位置: " + program.error().text);
  if (auto done = install_launcher_update(**client, **offer, *program, options, progress); !done) {
    return std::unexpected(done.error());
  }
  return std::optional<std::string>((*offer)->version);
}

void remove_replaced_launcher(ReplacedRemoval how) {
  auto program = platform::running_executable();
  if (!program) return;
  const fs::path kept = launcher_files(*program).kept;
  auto info = platform::file_info_no_follow(kept);
  if (!info || info->kind != platform::FileKind::Regular) return;
  if (platform::remove_file(kept)) return;
  auto keep_trying = [kept] {
    for (int i = 0; i < REMOVAL_TRIES; ++i) {
      std::this_thread::sleep_for(REMOVAL_PAUSE);
      auto gone = platform::remove_file(kept);
      if (gone || gone.error().not_found) return;
    }
  };
  if (how == ReplacedRemoval::Wait) {
    keep_trying();
  } else {
    std::thread(keep_trying).detach();
  }
}

}  // namespace kelo
