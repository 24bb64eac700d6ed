#include "update/update.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "core/version.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/contract.hpp"
#include "protocol/names.hpp"
#include "protocol/refusals.hpp"
#include "protocol/version.hpp"

namespace kelo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_LENGTH = 128;
constexpr std::size_t MAX_PATH_LENGTH = 512;

std::string invalid(std::string_view member) { return "登录器更新信息无效: " + std::string(member); }

// One plain file name: name bytes only, no leading dot, no "..".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name.size() <= MAX_NAME_LENGTH && name.front() != '.' &&
         name.find("..") == std::string_view::npos && std::ranges::all_of(name, protocol::is_name_byte);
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

std::expected<std::optional<LauncherOffer>, Failure> check_launcher_update(ApiClient& client) {
  auto answer = signed_request(client, contract::PATH_LAUNCHER,
                               {{std::string(contract::FIELD_PLATFORM), std::string(launcher_platform())}});
  if (!answer) {
    // The signed refusal for a platform without a launcher (its text comes
    // tagged, as every refusal does).
    if (answer.error().kind == FailureKind::Server && answer.error().message.ends_with(refusals::NO_LAUNCHER)) {
      return std::nullopt;
    }
    return std::unexpected(std::move(answer.error()));
  }
  // An equal or older version is no update, whatever else the answer holds.
  if (!is_newer_launcher(text_field(*answer, contract::MEMBER_VERSION), LAUNCHER_VERSION)) return std::nullopt;
  auto offer = read_launcher_offer(*answer);
  if (!offer) return fail(FailureKind::Server, std::move(offer.error()));
  return std::optional<LauncherOffer>(std::move(*offer));
}

LauncherFiles launcher_files(const fs::path& program) {
  return {program,
          with_suffix(program, ".update"),
          with_suffix(program, ".old"),
          with_suffix(program, ".update.lock"),
          with_suffix(program, ".update.trial"),
          with_suffix(program, ".update.started"),
          with_suffix(program, ".update.note"),
          with_suffix(program, ".update.handover"),
          with_suffix(program, ".update.rollback")};
}

namespace {

using platform::FileInfo;
using platform::SafeFolder;

fs::path name_of(const fs::path& path) { return path.filename(); }

bool same_file(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.index == b.index; }

UpdateFailure failure(std::string text) { return {std::move(text), std::nullopt}; }
UpdateFailure failure(Failure cause) { return {std::move(cause.message), std::nullopt, cause.kind}; }

std::atomic<UpdateStepHook> step_hook{nullptr};
// Whether this launcher has reported to the update that started it.
std::atomic<bool> launcher_reported{false};

void hold_step(std::string_view step) {
  if (const UpdateStepHook hook = step_hook.load()) hook(step);
}

std::string random_part() {
  std::array<std::uint8_t, 8> bytes{};
  if (!platform::system_random(bytes)) {
    // Without the system's randomness the name still differs between runs.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(now >> (8 * i));
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

// The record an update leaves: the version it installed and the kept file
// (by device and index) that a proved start may remove.
struct TrialRecord {
  std::string version;
  std::uint64_t kept_device = 0;
  std::uint64_t kept_index = 0;
};

std::string trial_text(const TrialRecord& record) {
  return record.version + " " + std::to_string(record.kept_device) + " " + std::to_string(record.kept_index) + "\n";
}

std::optional<TrialRecord> parse_trial(std::string_view text) {
  TrialRecord record;
  std::string version;
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  if (text.size() > 200 || !text.ends_with('\n')) return std::nullopt;
  const std::string line(text.substr(0, text.size() - 1));
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos) return std::nullopt;
  record.version = line.substr(0, first);
  if (!parse_release_number(record.version)) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::string a = line.substr(first + 1, second - first - 1);
    const std::string b = line.substr(second + 1);
    device = std::stoull(a, &used);
    if (used != a.size()) return std::nullopt;
    index = std::stoull(b, &used);
    if (used != b.size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  record.kept_device = device;
  record.kept_index = index;
  return record;
}

// Reads a small file of this user's in the folder; nullopt when it is
// missing, and an error for anything but a regular file of this user's.
std::expected<std::optional<std::string>, std::string> read_own_file(const SafeFolder& folder, const fs::path& name) {
  auto file = folder.open_file(name, platform::OpenMode::Read);
  if (!file) {
    if (file.error().not_found) return std::nullopt;
    return std::unexpected(platform::path_text(folder.path() / name) + " 无法读取（" +
                           platform::local_reason(file.error()) + "）");
  }
  auto own = folder.owned_by_current_user(*file, name);
  if (!own || !*own) return std::unexpected(platform::path_text(folder.path() / name) + " 属于其他用户");
  std::string text;
  std::array<std::uint8_t, 256> buffer{};
  for (int i = 0; i < 4; ++i) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(platform::path_text(folder.path() / name) + " 无法读取（" + n.error().text + "）");
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return text;
}

std::optional<TrialRecord> read_trial(const SafeFolder& folder, const LauncherFiles& files) {
  auto text = read_own_file(folder, name_of(files.trial));
  if (!text || !*text) return std::nullopt;
  return parse_trial(**text);
}

// Whether the name is `prefix` and the 16 lower-case hex digits of random_part.
bool random_after(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
         std::ranges::all_of(name.substr(prefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string aside_prefix(const LauncherFiles& files) {
  return platform::path_text(name_of(files.download)) + ".aside-";
}

// Where the program's file goes on systems without replacing renames of a
// running program: a name of each swap's own, since the file moved there
// cannot go while it runs (a later update removes it).
fs::path aside_name(const LauncherFiles& files) {
  return platform::path_from_text(aside_prefix(files) + random_part());
}

// Removes this user's files a swap moved aside (the launcher file of before
// that swap, also kept under another name or no longer wanted; one still
// running stays).
void remove_asides(const SafeFolder& folder, const LauncherFiles& files) {
  auto names = folder.list();
  if (!names) return;
  for (const auto& name : *names) {
    if (!random_after(name, aside_prefix(files))) continue;
    const fs::path path = platform::path_from_text(name);
    if (auto own = folder.owned_by_current_user(path); own && *own) (void)folder.remove_file(path);
  }
}

// Removes the kept file the record names (and no other), then the record.
// On Windows the previous launcher may still run from that file: both then
// stay for a later start to remove (nothing waits here).
void forget_update(const SafeFolder& folder, const LauncherFiles& files, const TrialRecord& record) {
  if (auto kept = folder.info(name_of(files.kept)); kept && kept->kind == platform::FileKind::Regular &&
                                                    kept->device == record.kept_device &&
                                                    kept->index == record.kept_index) {
    if (!folder.remove_file(name_of(files.kept))) return;
  }
  remove_asides(folder, files);
  (void)folder.remove_file(name_of(files.trial));
  (void)folder.flush_to_device();
}

std::string note_text(const LauncherFiles& files) {
  return "登录器更新中断时，如 " + platform::path_text(name_of(files.program)) + " 不存在，请将 " +
         platform::path_text(name_of(files.kept)) + " 改名为 " + platform::path_text(name_of(files.program)) + "\n";
}

std::string folder_failure(const platform::FolderError& error) { return "无法打开登录器所在目录: " + error.text; }

// The message of a folder that takes no new file: where the launcher is, and
// who can update it.
std::string unwritable_folder(const fs::path& program, const std::string& reason) {
  return "登录器所在目录不可写入（" + reason + "）: " + platform::path_text(program) +
         "。请通过运营方提供的安装包或安装程序更新登录器。";
}

// The one lock of updates and rollbacks of a program, never waited for.
std::expected<platform::File, std::string> take_update_lock(const SafeFolder& folder, const LauncherFiles& files,
                                                            std::string_view what) {
  const fs::path name = name_of(files.lock);
  auto lock = folder.open_file(name, platform::OpenMode::CreateReadWrite);
  if (!lock) {
    if (lock.error().not_regular) {
      return std::unexpected("更新锁位置不是普通文件（可能是链接）: " + platform::path_text(files.lock) +
                             "。请删除它后重试。");
    }
    if (auto there = folder.info(name); there) {
      if (auto own = folder.owned_by_current_user(name); own && !*own) {
        return std::unexpected("此登录器正由其他用户使用（" + platform::path_text(files.lock) +
                               " 属于其他用户），无法" + std::string(what) + "。请由该用户操作，或联系电脑管理员。");
      }
    }
    return std::unexpected(unwritable_folder(files.program, platform::local_reason(lock.error())));
  }
  if (auto own = folder.owned_by_current_user(*lock, name); !own || !*own) {
    return std::unexpected("此登录器正由其他用户使用（" + platform::path_text(files.lock) + " 属于其他用户），无法" +
                           std::string(what) + "。请由该用户操作，或联系电脑管理员。");
  }
  if (auto locked = lock->try_lock_exclusive(); !locked) {
    if (locked.error().would_block) {
      return std::unexpected("另一个登录器正在更新或恢复此登录器（" + platform::path_text(files.program) +
                             "），请等它完成后再试。");
    }
    return std::unexpected("无法锁定 " + platform::path_text(files.lock) + ": " + locked.error().text);
  }
  return std::move(*lock);
}

// A hand-over record the new launcher did not finish with (it removes the
// record once it holds the program's name): while the staged file it names
// is still there, the rename never happened, and the trial record it wrote
// for its version is no record of the program's. Call under the lock.
void forget_unfinished_take_over(const SafeFolder& folder, const LauncherFiles& files) {
  auto text = read_own_file(folder, name_of(files.handover));
  if (!text || !*text) return;
  const auto line_end = (*text)->find('\n');
  if (line_end != std::string::npos) {
    const fs::path staged = platform::path_from_text((*text)->substr(0, line_end));
    auto trial = read_own_file(folder, name_of(files.trial));
    if (folder.info(staged) && trial && *trial && **trial == (*text)->substr(line_end + 1)) {
      (void)folder.remove_file(name_of(files.trial));
      (void)folder.remove_file(name_of(files.started));
    }
  }
  (void)folder.remove_file(name_of(files.handover));
}

std::string finish_prefix(const LauncherFiles& files) {
  return platform::path_text(name_of(files.download)) + ".finish-";
}

// A rollback record and the copies that finish rollbacks: a copy that no
// longer runs is removed (a running one cannot be, on the systems that make
// them), and the record goes once the copy it names is gone. Call under the
// lock.
void forget_unfinished_rollback(const SafeFolder& folder, const LauncherFiles& files) {
  auto names = folder.list();
  if (!names) return;
  for (const auto& name : *names) {
    if (!random_after(name, finish_prefix(files))) continue;
    const fs::path path = platform::path_from_text(name);
    if (auto own = folder.owned_by_current_user(path); own && *own) (void)folder.remove_file(path);
  }
  auto text = read_own_file(folder, name_of(files.rollback));
  if (!text || !*text) return;
  const std::string copy = (*text)->substr(0, (*text)->find('\n'));
  if (!copy.empty()) {
    if (auto there = folder.info(platform::path_from_text(copy)); there || !there.error().not_found) return;
  }
  (void)folder.remove_file(name_of(files.rollback));
  (void)folder.flush_to_device();
}

// Files a killed update may have left: its staged file, its aside name and
// the temporary records of the download. Only this user's are removed, and
// only under the lock, when no other update is at work.
void remove_leftovers(const SafeFolder& folder, const LauncherFiles& files) {
  auto names = folder.list();
  if (!names) return;
  const std::string staged_prefix = platform::path_text(name_of(files.download)) + ".";
  const std::string meta_prefix = staged_prefix + "partial.meta.";
  for (const auto& name : *names) {
    const bool meta_temp = name.starts_with(meta_prefix) && name.ends_with(".tmp");
    const bool handover = name == platform::path_text(name_of(files.handover));
    if (!random_after(name, staged_prefix) && !random_after(name, aside_prefix(files)) && !meta_temp && !handover) {
      continue;
    }
    const fs::path path = platform::path_from_text(name);
    if (auto own = folder.owned_by_current_user(path); own && *own) (void)folder.remove_file(path);
  }
}

// Removes the staged file (a name of this run's own) unless it was moved on.
class StagedName {
 public:
  StagedName(const SafeFolder& folder, fs::path name) : folder_(&folder), name_(std::move(name)) {}
  StagedName(const StagedName&) = delete;
  StagedName& operator=(const StagedName&) = delete;
  ~StagedName() {
    if (!released_) (void)folder_->remove_file(name_);
  }
  [[nodiscard]] const fs::path& name() const { return name_; }
  void release() { released_ = true; }

 private:
  const SafeFolder* folder_;
  fs::path name_;
  bool released_ = false;
};

// Puts the kept launcher back at the program's name; the message says what
// happened and what the player can do.
std::string restore(const SafeFolder& folder, const LauncherFiles& files, const std::string& what) {
  const fs::path program = name_of(files.program);
  if (auto back = folder.rename_over_program(name_of(files.kept), program, aside_name(files), name_of(files.note),
                                             note_text(files));
      !back) {
    return what + "；恢复原登录器失败（" + back.error().text + "），原登录器保存在 " + platform::path_text(files.kept) +
           "，请将它改名为 " + platform::path_text(program);
  }
  (void)folder.remove_file(name_of(files.trial));
  (void)folder.remove_file(name_of(files.started));
  (void)folder.flush_to_device();
  return what + "，已恢复原登录器";
}

std::string contact_operator() { return "请联系服务器运营方"; }

// Whether the file `name` is the open program itself (a second name) or a
// byte-for-byte copy of it, read through both handles.
bool holds_the_program(const SafeFolder& folder, const fs::path& name, const platform::File& program,
                       const FileInfo& program_info) {
  auto other = folder.open_file(name, platform::OpenMode::Read);
  if (!other) return false;
  auto info = other->info();
  if (!info || info->size != program_info.size) return false;
  if (same_file(*info, program_info)) return true;
  std::array<std::uint8_t, 65536> mine{};
  std::array<std::uint8_t, 65536> theirs{};
  std::uint64_t offset = 0;
  while (offset < program_info.size) {
    auto a = program.read_at(offset, mine);
    auto b = other->read_at(offset, theirs);
    if (!a || !b || *a != *b || *a == 0) return false;
    if (!std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(*a), theirs.begin())) return false;
    offset += *a;
  }
  return true;
}

// Records the update for the trial of the new version (replacing an earlier
// record).
void write_trial(const SafeFolder& folder, const LauncherFiles& files, const TrialRecord& record) {
  (void)folder.remove_file(name_of(files.started));
  (void)folder.remove_file(name_of(files.trial));
  auto written = folder.open_file(name_of(files.trial), platform::OpenMode::CreateNew);
  if (written) {
    const std::string text = trial_text(record);
    (void)written->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    (void)written->flush_to_device();
  }
}

// The hand-over record: the staged launcher's name, then the trial record it
// writes once it holds the program's name.
std::string handover_text(const fs::path& staged, const TrialRecord& record) {
  return platform::path_text(staged) + "\n" + trial_text(record);
}

// Starts the verified launcher from its staged name, to take the program's
// name itself once this process has ended; accepted (the record written)
// only once it has reported the offered version. Nothing at the program's
// name changes here, so a failure has nothing to put back.
std::expected<void, std::string> hand_over(const SafeFolder& folder, const LauncherFiles& files, StagedName& staged,
                                           const TrialRecord& record, const UpdateOptions& options) {
  std::vector<std::string> args{std::string(TAKE_OVER_ARGUMENT), std::to_string(platform::current_process_id())};
  args.insert(args.end(), options.start_args.begin(), options.start_args.end());
  auto started = platform::start_and_await_report(folder.path() / staged.name(), args, options.start_deadline);
  const std::string untouched = "，原登录器未被替换";
  if (!started) return std::unexpected("新版本登录器无法启动（" + started.error().text + "）" + untouched);
  switch (started->outcome) {
    case platform::StartOutcome::Reported: break;
    case platform::StartOutcome::Exited:
      return std::unexpected((started->exit_code == 0
                                  ? std::string("新版本登录器未报告启动便退出")
                                  : "新版本登录器启动失败（退出码 " + std::to_string(started->exit_code) + "）") +
                             untouched);
    case platform::StartOutcome::TimedOut: return std::unexpected("新版本登录器未在限定时间内启动" + untouched);
  }
  hold_step("started");
  if (started->reported != record.version) {
    // It runs on under its staged name, finds no record and leaves the
    // program's name alone.
    const bool printable = std::ranges::all_of(started->reported, protocol::is_name_byte) && !started->reported.empty();
    const std::string reported = printable ? started->reported : std::string("未知");
    return std::unexpected("新版本登录器报告的版本是 " + reported + "，而不是发布的 " + record.version +
                           "（发布有误，" + contact_operator() + "）" + untouched);
  }
  const std::string text = handover_text(staged.name(), record);
  auto written = folder.open_file(name_of(files.handover), platform::OpenMode::CreateNew);
  if (!written || !written->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) ||
      !written->flush_to_device()) {
    (void)folder.remove_file(name_of(files.handover));
    return std::unexpected("无法记录新版本登录器的接替" + untouched);
  }
  written->close();
  (void)folder.flush_to_device();
  staged.release();
  hold_step("accepted");
  return {};
}

}  // namespace

std::expected<Installed, UpdateFailure> install_launcher_update(ApiClient& client, const LauncherOffer& offer,
                                                                const fs::path& program, const UpdateOptions& options,
                                                                const ProgressSink& progress) {
  const LauncherFiles files = launcher_files(program);
  const fs::path program_name = name_of(program);
  auto opened = SafeFolder::open(program.parent_path(), false, false);
  if (!opened) return std::unexpected(failure(folder_failure(opened.error())));
  const SafeFolder& folder = *opened;

  auto lock = take_update_lock(folder, files, "更新");
  if (!lock) return std::unexpected(failure(lock.error()));
  hold_step("locked");
  forget_unfinished_take_over(folder, files);
  forget_unfinished_rollback(folder, files);

  // The program as it is now: its mode goes to the new file, its identity
  // must be the file the kept name is made for.
  auto current = folder.open_file(program_name, platform::OpenMode::Read);
  if (!current) {
    return std::unexpected(
        failure("无法打开登录器 " + platform::path_text(program) + ": " + platform::local_reason(current.error())));
  }
  auto current_info = current->info();
  if (!current_info) return std::unexpected(failure("无法读取登录器信息: " + current_info.error().text));

  // An update another run made: this launcher is no longer the one at the
  // program's path.
  const bool runs_from_program = options.running_image && same_file(*options.running_image, *current_info);
  if (auto record = read_trial(folder, files); record) {
    if (record->version == LAUNCHER_VERSION) {
      // This very version is on trial, and it runs: it has proved itself.
      forget_update(folder, files, *record);
    } else if (runs_from_program) {
      // A record this launcher outlived (its own file is the program's).
      (void)folder.remove_file(name_of(files.trial));
    } else {
      return std::unexpected(UpdateFailure{"登录器已由另一次运行更新到 " + record->version, record->version});
    }
  }
  if (options.running_image && !runs_from_program) {
    return std::unexpected(UpdateFailure{"登录器已由另一次运行更新", std::string()});
  }
  // A second name (or exact copy) of the program made by an update killed
  // before its swap holds nothing the program does not: it serves as this
  // update's kept launcher (on Windows it could not go while the program runs).
  const bool kept_ready = holds_the_program(folder, name_of(files.kept), *current, *current_info);
  if (auto kept = folder.info(name_of(files.kept)); !kept_ready && (kept || !kept.error().not_found)) {
    auto own = folder.owned_by_current_user(name_of(files.kept));
    if (own && !*own) {
      return std::unexpected(failure("旧版登录器 " + platform::path_text(files.kept) +
                                     " 属于其他用户，本次更新无法保留旧版本。请联系电脑管理员删除它后重试。"));
    }
    return std::unexpected(failure("登录器旁已有旧版登录器 " + platform::path_text(files.kept) +
                                   "。如当前登录器运行正常，请删除它后重试；如需换回旧版本，请运行 " +
                                   platform::path_text(program_name) + " --rollback。"));
  }
  remove_leftovers(folder, files);

  // A planted link or pipe where the download goes: named, never followed.
  const fs::path partial_name = with_suffix(name_of(files.download), ".partial");
  if (auto there = folder.info(partial_name); there && there->kind != platform::FileKind::Regular) {
    return std::unexpected(failure("下载文件位置不是普通文件（可能是链接）: " +
                                   platform::path_text(folder.path() / partial_name) + "。请删除它后重试。"));
  }

  const std::string label = "登录器 " + offer.version;
  report(progress, 0, label + " · 下载中");
  const std::string url = client_origin(client) + offer.path;
  auto downloaded = download_verified_url(client, url, folder, name_of(files.download), offer.size, offer.sha256,
                                          label + " · 下载中", progress);
  if (!downloaded) return std::unexpected(failure(downloaded.error()));
  if (auto mode = downloaded->file().copy_mode_from(*current); !mode) {
    return std::unexpected(failure("无法设置新登录器的权限: " + mode.error().text));
  }
  if (auto flushed = downloaded->file().flush_to_device(); !flushed) {
    return std::unexpected(failure("保存下载文件失败: " + flushed.error().text));
  }
  auto verified = downloaded->file().info();
  if (!verified) return std::unexpected(failure("无法读取下载文件信息: " + verified.error().text));

  // The verified file takes a name of this run's own; what is swapped in is
  // checked to be that very file.
  StagedName staged(folder, with_suffix(name_of(files.download), "." + random_part()));
  if (auto moved = folder.rename(partial_name, folder, staged.name(), false); !moved) {
    return std::unexpected(failure("无法准备新登录器: " + moved.error().text));
  }
  downloaded->persist();
  hold_step("verified");
  auto staged_info = folder.info(staged.name());
  if (!staged_info || !same_file(*staged_info, *verified)) {
    return std::unexpected(failure("下载文件在替换前被改动，已停止更新，请重试"));
  }

  report(progress, 96, "替换登录器…");
  const fs::path kept_name = name_of(files.kept);
  if (!kept_ready) {
    if (auto preserved = folder.preserve(program_name, folder, kept_name); !preserved) {
      return std::unexpected(failure("无法保留原登录器 " + platform::path_text(files.kept) + ": " +
                                     platform::local_reason(preserved.error())));
    }
  }
  auto kept_info = folder.info(kept_name);
  auto still = folder.info(program_name);
  if (!kept_info || !still || !same_file(*still, *current_info)) {
    if (!kept_ready) (void)folder.remove_file(kept_name);
    return std::unexpected(failure("登录器在更新时被改动，已停止更新，请重试"));
  }
  hold_step("kept");
  const TrialRecord record{offer.version, kept_info->device, kept_info->index};
  auto swapped = folder.rename_over_program_at_once(staged.name(), program_name);
  if (!swapped) {
    if (!kept_ready) (void)folder.remove_file(kept_name);
    return std::unexpected(failure("替换登录器失败: " + swapped.error().text));
  }
  if (!*swapped) {
    auto handed = hand_over(folder, files, staged, record, options);
    if (!handed) {
      if (!kept_ready) (void)folder.remove_file(kept_name);
      return std::unexpected(failure(handed.error()));
    }
    report(progress, 100, "登录器已更新到 " + offer.version);
    return Installed{true};
  }
  staged.release();
  write_trial(folder, files, record);
  (void)folder.flush_to_device();
  hold_step("swapped");

  report(progress, 98, "启动新版本登录器…");
  auto started = platform::start_and_await_report(program, options.start_args, options.start_deadline);
  if (!started) {
    return std::unexpected(failure(restore(folder, files, "新版本登录器无法启动（" + started.error().text + "）")));
  }
  switch (started->outcome) {
    case platform::StartOutcome::Reported: break;
    case platform::StartOutcome::Exited:
      return std::unexpected(failure(restore(
          folder, files,
          started->exit_code == 0 ? std::string("新版本登录器未报告启动便退出")
                                  : "新版本登录器启动失败（退出码 " + std::to_string(started->exit_code) + "）")));
    case platform::StartOutcome::TimedOut:
      return std::unexpected(failure(restore(folder, files, "新版本登录器未在限定时间内启动")));
  }
  if (started->reported != offer.version) {
    // A build published under another number would be offered again and
    // again: it is not kept.
    const bool printable = std::ranges::all_of(started->reported, protocol::is_name_byte) && !started->reported.empty();
    const std::string reported = printable ? started->reported : std::string("未知");
    return std::unexpected(failure(restore(folder, files,
                                           "新版本登录器报告的版本是 " + reported + "，而不是发布的 " + offer.version +
                                               "（发布有误，" + contact_operator() + "）")));
  }
  report(progress, 100, "登录器已更新到 " + offer.version);
  return Installed{};
}

namespace {

// The program a staged launcher (<program>.update.<random>) was made for.
std::optional<fs::path> program_of_staged(const fs::path& staged) {
  const std::string own = platform::path_text(staged.filename());
  const auto cut = own.rfind(".update.");
  if (cut == std::string::npos || cut == 0 || !random_after(own, own.substr(0, cut + 8))) return std::nullopt;
  return staged.parent_path() / platform::path_from_text(own.substr(0, cut));
}

}  // namespace

std::expected<std::optional<UpdateDone>, Failure> update_running_launcher(const UpdateOptions& given,
                                                                          const ProgressSink& progress) {
  auto client = shared_api_client();
  if (!client) return fail(FailureKind::Local, std::move(client.error()));
  report(progress, 0, "检查登录器更新…");
  auto offer = check_launcher_update(**client);
  if (!offer) return fail(offer.error().kind, "检查登录器更新失败: " + offer.error().message);
  if (!*offer) return std::nullopt;
  hold_step("offered");
  auto program = platform::running_executable();
  if (!program) return fail(FailureKind::Local, "无法确定登录器位置: " + program.error().text);
  UpdateOptions options = given;
  if (auto image = platform::running_image_info()) options.running_image = *image;
  // Linux names a replaced program's file "<path> (deleted)"; its place is
  // the path without that. Windows keeps naming a launcher that took over
  // by the staged name it was started from.
  const std::string text = platform::path_text(*program);
  fs::path at = text.ends_with(" (deleted)")
                    ? platform::path_from_text(std::string_view(text).substr(0, text.size() - 10))
                    : *program;
  if (auto staged_from = program_of_staged(at)) at = *staged_from;
  auto done = install_launcher_update(**client, **offer, at, options, progress);
  if (done) return UpdateDone{(*offer)->version, false, done->handed_over};
  if (!done.error().installed_by_another) return fail(done.error().kind, std::move(done.error().text));
  const std::string installed =
      done.error().installed_by_another->empty() ? (*offer)->version : *done.error().installed_by_another;
  if (!options.start_installed) return UpdateDone{installed, true};
  // The window that found its launcher updated starts the new one and closes.
  report(progress, 98, "启动新版本登录器…");
  auto started = platform::start_and_await_report(at, options.start_args, options.start_deadline);
  if (!started || started->outcome != platform::StartOutcome::Reported) {
    return fail(FailureKind::Local, "登录器已由另一次运行更新，但新版本未能启动。请关闭本窗口后重新打开登录器。");
  }
  return UpdateDone{started->reported, true, false};
}

namespace {

// What a rollback handed to a copy restores: the copy's name, then the kept
// file and the program's file it found (device and index).
struct RollbackRecord {
  std::string copy;
  std::uint64_t kept_device = 0;
  std::uint64_t kept_index = 0;
  std::uint64_t program_device = 0;
  std::uint64_t program_index = 0;
};

std::string rollback_text(const RollbackRecord& record) {
  return record.copy + "\n" + std::to_string(record.kept_device) + " " + std::to_string(record.kept_index) + " " +
         std::to_string(record.program_device) + " " + std::to_string(record.program_index) + "\n";
}

std::optional<RollbackRecord> parse_rollback(std::string_view text) {
  if (text.size() > 400 || !text.ends_with('\n')) return std::nullopt;
  const auto line_end = text.find('\n');
  RollbackRecord record;
  record.copy = std::string(text.substr(0, line_end));
  std::string_view rest = text.substr(line_end + 1, text.size() - line_end - 2);
  std::array<std::uint64_t*, 4> numbers{&record.kept_device, &record.kept_index, &record.program_device,
                                        &record.program_index};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), *numbers[i]);
    if (parsed.ec != std::errc()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(parsed.ptr - rest.data()));
    if (i + 1 < numbers.size()) {
      if (!rest.starts_with(' ')) return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() || record.copy.empty()) return std::nullopt;
  return record;
}

// The program a copy finishing a rollback (<program>.update.finish-<random>)
// was made for.
std::optional<fs::path> program_of_finish_copy(const fs::path& copy) {
  const std::string own = platform::path_text(copy.filename());
  constexpr std::string_view MARK = ".update.finish-";
  const auto cut = own.rfind(MARK);
  if (cut == std::string::npos || cut == 0 || !random_after(own, own.substr(0, cut + MARK.size()))) {
    return std::nullopt;
  }
  return copy.parent_path() / platform::path_from_text(own.substr(0, cut));
}

// A copy of the file `from` as the new file `to` (never a second name: a
// running program's file is refused under any of its names), with its mode.
std::expected<void, std::string> copy_file_as_new(const SafeFolder& folder, const fs::path& from, const fs::path& to) {
  auto source = folder.open_file(from, platform::OpenMode::Read);
  if (!source) return std::unexpected(platform::local_reason(source.error()));
  auto size = source->info();
  if (!size) return std::unexpected(size.error().text);
  auto target = folder.open_file(to, platform::OpenMode::CreateNew);
  if (!target) return std::unexpected(platform::local_reason(target.error()));
  std::array<std::uint8_t, 65536> buffer{};
  std::uint64_t copied = 0;
  // One turn more than the size asks for, to see its end.
  for (std::uint64_t turns = size->size / buffer.size() + 2; turns > 0; --turns) {
    auto n = source->read(buffer);
    if (!n) return std::unexpected(n.error().text);
    if (*n == 0) break;
    if (auto written = target->write_all({buffer.data(), *n}); !written) return std::unexpected(written.error().text);
    copied += *n;
  }
  if (copied != size->size) return std::unexpected(std::string("登录器在复制时被改动"));
  if (auto mode = target->copy_mode_from(*source); !mode) return std::unexpected(mode.error().text);
  if (auto flushed = target->flush_to_device(); !flushed) return std::unexpected(flushed.error().text);
  return {};
}

std::string kept_still_there(const LauncherFiles& files) {
  return "，旧版本仍保存在 " + platform::path_text(files.kept);
}

// Where the program's file cannot be replaced while it runs: a copy of it
// puts the kept file in place once this process has ended. Under the lock,
// the kept file checked.
std::expected<RolledBack, std::string> hand_rollback_over(const SafeFolder& folder, const LauncherFiles& files,
                                                          const FileInfo& kept, bool open_window) {
  const fs::path program_name = name_of(files.program);
  auto program_info = folder.info(program_name);
  if (!program_info) {
    return std::unexpected("无法读取登录器信息: " + platform::local_reason(program_info.error()) +
                           kept_still_there(files));
  }
  StagedName copy(folder, platform::path_from_text(finish_prefix(files) + random_part()));
  if (auto copied = copy_file_as_new(folder, program_name, copy.name()); !copied) {
    return std::unexpected("恢复旧版登录器失败（无法复制登录器: " + copied.error() + "）" + kept_still_there(files));
  }
  const RollbackRecord record{platform::path_text(copy.name()), kept.device, kept.index, program_info->device,
                              program_info->index};
  const std::string text = rollback_text(record);
  (void)folder.remove_file(name_of(files.rollback));
  auto written = folder.open_file(name_of(files.rollback), platform::OpenMode::CreateNew);
  if (!written || !written->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) ||
      !written->flush_to_device()) {
    (void)folder.remove_file(name_of(files.rollback));
    return std::unexpected("恢复旧版登录器失败（无法记录恢复）" + kept_still_there(files));
  }
  written->close();
  (void)folder.flush_to_device();
  hold_step("rollback-copied");
  std::vector<std::string> args{std::string(FINISH_ROLLBACK_ARGUMENT), std::to_string(platform::current_process_id())};
  if (open_window) args.emplace_back("window");
  auto started = platform::start_and_await_report(folder.path() / copy.name(), args, std::chrono::seconds(20));
  if (!started || started->outcome != platform::StartOutcome::Reported) {
    (void)folder.remove_file(name_of(files.rollback));
    (void)folder.flush_to_device();
    return std::unexpected("恢复旧版登录器失败（完成恢复的登录器副本未能启动）" + kept_still_there(files));
  }
  copy.release();
  hold_step("rollback-started");
  return RolledBack{
      "已恢复旧版登录器: " + platform::path_text(files.program) + "（旧版本在本命令结束后接替登录器文件）", true};
}

}  // namespace

std::expected<RolledBack, std::string> roll_back_launcher(const fs::path& program, bool open_window) {
  const LauncherFiles files = launcher_files(program);
  auto opened = SafeFolder::open(program.parent_path(), false, false);
  if (!opened) return std::unexpected(folder_failure(opened.error()));
  const SafeFolder& folder = *opened;
  auto lock = take_update_lock(folder, files, "恢复旧版本");
  if (!lock) return std::unexpected(lock.error());
  const fs::path kept_name = name_of(files.kept);
  auto kept = folder.info(kept_name);
  if (!kept) {
    if (kept.error().not_found)
      return std::unexpected("没有可恢复的旧版登录器（" + platform::path_text(files.kept) + "）");
    return std::unexpected("无法读取 " + platform::path_text(files.kept) + ": " + platform::local_reason(kept.error()));
  }
  if (kept->kind != platform::FileKind::Regular) {
    return std::unexpected(platform::path_text(files.kept) + " 不是普通文件，未作恢复");
  }
  if (auto own = folder.owned_by_current_user(kept_name); !own || !*own) {
    return std::unexpected(platform::path_text(files.kept) + " 属于其他用户，未作恢复");
  }
  auto back = folder.rename_over_program_at_once(kept_name, name_of(program));
  if (!back) {
    return std::unexpected("恢复旧版登录器失败（" + platform::local_reason(back.error()) + "）" +
                           kept_still_there(files));
  }
  if (!*back) return hand_rollback_over(folder, files, *kept, open_window);
  (void)folder.remove_file(name_of(files.trial));
  (void)folder.remove_file(name_of(files.started));
  (void)folder.flush_to_device();
  return RolledBack{"已恢复旧版登录器: " + platform::path_text(program)};
}

struct LauncherTrial::Held {
  std::mutex mutex;
  SafeFolder folder;
  LauncherFiles files;
  TrialRecord record;
  std::string record_text;
  platform::File mark;
  bool finished = false;
};

LauncherTrial::LauncherTrial() = default;
LauncherTrial::LauncherTrial(LauncherTrial&&) noexcept = default;
LauncherTrial& LauncherTrial::operator=(LauncherTrial&&) noexcept = default;
LauncherTrial::~LauncherTrial() = default;

LauncherTrial LauncherTrial::begin(const fs::path& program, bool window) {
  LauncherTrial trial;
  const LauncherFiles files = launcher_files(program);
  auto opened = SafeFolder::open(program.parent_path(), false, false);
  if (!opened) return trial;
  auto text = read_own_file(*opened, name_of(files.trial));
  if (!text || !*text) return trial;
  auto record = parse_trial(**text);
  if (!record || record->version != LAUNCHER_VERSION) return trial;
  // The mark is made and looked at under its own lock: one start at a time
  // takes part, the others leave it alone.
  const fs::path mark_name = name_of(files.started);
  auto mark = opened->open_file(mark_name, platform::OpenMode::CreateReadWrite);
  if (!mark) return trial;
  if (auto own = opened->owned_by_current_user(*mark, mark_name); !own || !*own) return trial;
  if (!mark->try_lock_exclusive()) return trial;
  auto mark_info = mark->info();
  if (!mark_info) return trial;
  if (mark_info->size > 0) {
    // An earlier start of this version set the mark and never ended it.
    mark->close();
    auto back = roll_back_launcher(program, window);
    trial.state_ = back ? Begin::RolledBack : Begin::None;
    trial.finished_later_ = back && back->finished_later;
    if (!back) {
      trial.message_ = "登录器 " + record->version + " 上次启动时异常退出，换回原登录器失败: " + back.error();
    } else if (back->finished_later) {
      trial.message_ = "登录器 " + record->version + " 上次启动时异常退出，原登录器在本次启动结束后换回。";
    } else {
      trial.message_ = "登录器 " + record->version + " 上次启动时异常退出，已换回原登录器。";
    }
    return trial;
  }
  const std::uint8_t one = '1';
  if (!mark->write_all({&one, 1}) || !mark->flush_to_device()) return trial;
  auto held = std::make_unique<Held>();
  held->folder = std::move(*opened);
  held->files = files;
  held->record = *record;
  held->record_text = **text;
  held->mark = std::move(*mark);
  trial.held_ = std::move(held);
  trial.state_ = Begin::Proving;
  return trial;
}

void LauncherTrial::finish(bool proved) {
  if (!held_) return;
  const std::lock_guard lock(held_->mutex);
  if (held_->finished) return;
  held_->finished = true;
  if (proved) {
    // Only the record this start read, and only the kept file it names.
    if (auto now = read_own_file(held_->folder, name_of(held_->files.trial)); now && *now == held_->record_text) {
      forget_update(held_->folder, held_->files, held_->record);
    }
  }
  // The mark goes while it is still held: a start that opened it meanwhile
  // finds it locked and leaves the trial alone.
  (void)held_->mark.set_length(0);
  (void)held_->folder.remove_file(name_of(held_->files.started));
  held_->mark.close();
}

void report_launcher_started() {
  if (platform::report_started(LAUNCHER_VERSION)) {
    launcher_reported.store(true);
    hold_step("reported");
  }
}

void set_update_step_hook(UpdateStepHook hook) { step_hook.store(hook); }

void recover_interrupted_swap(const fs::path& running) {
  const std::string text = platform::path_text(running);
  if (!text.ends_with(".old")) return;
  const fs::path program = platform::path_from_text(std::string_view(text).substr(0, text.size() - 4));
  const LauncherFiles files = launcher_files(program);
  auto folder = SafeFolder::open(program.parent_path(), false, false);
  if (!folder) return;
  if (auto note = folder->info(name_of(files.note)); !note || note->kind != platform::FileKind::Regular) return;
  if (auto there = folder->info(name_of(program)); there || !there.error().not_found) return;
  auto lock = take_update_lock(*folder, files, "恢复");
  if (!lock) return;
  if (folder->preserve(name_of(files.kept), *folder, name_of(program))) {
    (void)folder->remove_file(name_of(files.note));
    (void)folder->flush_to_device();
  }
}

void remove_abandoned_update(const fs::path& program) {
  const LauncherFiles files = launcher_files(program);
  auto folder = SafeFolder::open(program.parent_path(), false, false);
  if (!folder) return;
  auto names = folder->list();
  if (!names) return;
  const std::string staged_prefix = platform::path_text(name_of(files.download)) + ".";
  const std::string handover = platform::path_text(name_of(files.handover));
  const std::string rollback = platform::path_text(name_of(files.rollback));
  const bool abandoned = std::ranges::any_of(*names, [&](const std::string& name) {
    return name == handover || name == rollback || random_after(name, staged_prefix) ||
           random_after(name, aside_prefix(files)) || random_after(name, finish_prefix(files));
  });
  // Most starts find nothing and make no lock file.
  if (!abandoned) return;
  auto lock = take_update_lock(*folder, files, "清理");
  if (!lock) return;
  forget_unfinished_take_over(*folder, files);
  forget_unfinished_rollback(*folder, files);
  remove_leftovers(*folder, files);
}

namespace {

// How long a launcher taking over waits for the update's process to end
// (it ends right after the report, or when its window has closed).
constexpr std::chrono::milliseconds TAKE_OVER_WAIT{60'000};
constexpr std::chrono::milliseconds WAIT_SLICE{100};
// How long it tries for the update lock the ended process left.
constexpr int LOCK_TRIES = 100;
constexpr std::chrono::milliseconds LOCK_RETRY{50};

// The process id a hand-over names: a whole positive decimal number.
std::optional<std::uint32_t> process_id_of(const std::string& number) {
  std::uint32_t id = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || id == 0) return std::nullopt;
  return id;
}

// Whether the process that handed over ended within TAKE_OVER_WAIT; a wait
// `give_up` ends early is false.
bool waited_for_end(platform::WatchedProcess& process, const std::function<bool()>& give_up = {}) {
  for (auto waited = std::chrono::milliseconds(0); waited < TAKE_OVER_WAIT; waited += WAIT_SLICE) {
    if (give_up && give_up()) return false;
    if (process.wait_for_end(WAIT_SLICE)) return true;
  }
  return false;
}

// The update lock an ended process has just left, tried for a few seconds.
std::expected<platform::File, std::string> take_left_update_lock(const SafeFolder& folder, const LauncherFiles& files,
                                                                 std::string_view what) {
  std::expected<platform::File, std::string> lock = take_update_lock(folder, files, what);
  for (int i = 1; i < LOCK_TRIES && !lock; ++i) {
    std::this_thread::sleep_for(LOCK_RETRY);
    lock = take_update_lock(folder, files, what);
  }
  return lock;
}

}  // namespace

struct LauncherTakeOver::Held {
  platform::WatchedProcess updater;
  std::string failed;  // why nothing can be taken over, when set at begin
};

LauncherTakeOver::LauncherTakeOver() = default;
LauncherTakeOver::LauncherTakeOver(LauncherTakeOver&&) noexcept = default;
LauncherTakeOver& LauncherTakeOver::operator=(LauncherTakeOver&&) noexcept = default;
LauncherTakeOver::~LauncherTakeOver() = default;

LauncherTakeOver LauncherTakeOver::begin(std::vector<std::string>& args) {
  LauncherTakeOver take;
  if (args.size() < 3 || args[1] != TAKE_OVER_ARGUMENT) return take;
  const std::string number = args[2];
  args.erase(args.begin() + 1, args.begin() + 3);
  take.active_ = true;
  take.held_ = std::make_unique<Held>();
  const auto id = process_id_of(number);
  if (!id) {
    take.held_->failed = "接替参数无效";
    return take;
  }
  auto updater = platform::WatchedProcess::open(*id);
  if (!updater) {
    take.held_->failed = "找不到更新登录器的进程（" + updater.error().text + "）";
    return take;
  }
  take.held_->updater = std::move(*updater);
  return take;
}

std::expected<fs::path, std::string> LauncherTakeOver::finish(const std::stop_token& stop) {
  if (!active_ || !held_) return std::unexpected(std::string("没有需要接替的更新"));
  if (!held_->failed.empty()) return std::unexpected(held_->failed);
  const bool ended = waited_for_end(held_->updater, [&] { return stop.stop_requested() && !launcher_reported.load(); });
  if (!ended) return std::unexpected(std::string("更新登录器的进程未结束，未接替登录器"));
  // This launcher's own name is the staged one beside the program.
  auto running = platform::running_executable();
  if (!running) return std::unexpected("无法确定登录器位置: " + running.error().text);
  const std::string own = platform::path_text(running->filename());
  const auto made_for = program_of_staged(*running);
  if (!made_for) return std::unexpected(std::string("登录器不是以更新的临时名称启动的，未接替"));
  const fs::path program = *made_for;
  const LauncherFiles files = launcher_files(program);
  auto opened = SafeFolder::open(program.parent_path(), false, false);
  if (!opened) return std::unexpected(folder_failure(opened.error()));
  const SafeFolder& folder = *opened;
  // The ended update's lock is free now, unless another update began.
  auto lock = take_left_update_lock(folder, files, "更新");
  if (!lock) return std::unexpected(lock.error());
  // Only the record of the update that accepted this very file and version.
  auto text = read_own_file(folder, name_of(files.handover));
  if (!text || !*text) return std::unexpected(std::string("更新未接受此登录器，未接替"));
  const auto line_end = (*text)->find('\n');
  const auto record = line_end == std::string::npos ? std::nullopt : parse_trial((*text)->substr(line_end + 1));
  if (!record || (*text)->substr(0, line_end) != own || record->version != LAUNCHER_VERSION) {
    return std::unexpected(std::string("更新记录与此登录器不符，未接替"));
  }
  hold_step("waited");
  // The record first: a start of the new version after the rename takes
  // part in its trial; one of the old version outlives the record.
  write_trial(folder, files, *record);
  (void)folder.flush_to_device();
  hold_step("recorded");
  if (auto renamed = folder.rename(name_of(*running), folder, name_of(program), true); !renamed) {
    (void)folder.remove_file(name_of(files.trial));
    (void)folder.flush_to_device();
    return std::unexpected("替换登录器失败: " + renamed.error().text);
  }
  (void)folder.flush_to_device();
  hold_step("took-over");
  // The record goes last, after the lock: with its staged file gone it
  // stands for nothing, and whoever waits for it to go finds the lock free.
  lock->close();
  (void)folder.remove_file(name_of(files.handover));
  (void)folder.flush_to_device();
  return program;
}

std::expected<std::string, std::string> finish_handed_rollback(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4 || args[1] != FINISH_ROLLBACK_ARGUMENT) {
    return std::unexpected(std::string("恢复参数无效"));
  }
  const bool open_window = args.size() == 4;
  if (open_window && args[3] != "window") return std::unexpected(std::string("恢复参数无效"));
  const auto id = process_id_of(args[2]);
  if (!id) return std::unexpected(std::string("恢复参数无效"));
  auto rolling_back = platform::WatchedProcess::open(*id);
  if (!rolling_back) return std::unexpected("找不到恢复旧版本的进程（" + rolling_back.error().text + "）");
  // The rolling-back launcher waits for this report, and ends then.
  (void)platform::report_started(LAUNCHER_VERSION);
  if (!waited_for_end(*rolling_back)) return std::unexpected(std::string("恢复旧版本的进程未结束，未作恢复"));
  auto running = platform::running_executable();
  if (!running) return std::unexpected("无法确定登录器位置: " + running.error().text);
  const auto made_for = program_of_finish_copy(*running);
  if (!made_for) return std::unexpected(std::string("登录器不是以恢复的临时名称启动的，未作恢复"));
  const fs::path program = *made_for;
  const LauncherFiles files = launcher_files(program);
  auto opened = SafeFolder::open(program.parent_path(), false, false);
  if (!opened) return std::unexpected(folder_failure(opened.error()));
  const SafeFolder& folder = *opened;
  auto lock = take_left_update_lock(folder, files, "恢复旧版本");
  if (!lock) return std::unexpected(lock.error());
  // Only the rollback that made this very copy, of the files it found.
  auto text = read_own_file(folder, name_of(files.rollback));
  const auto record = text && *text ? parse_rollback(**text) : std::nullopt;
  if (!record || record->copy != platform::path_text(running->filename())) {
    return std::unexpected(std::string("恢复记录与此登录器不符，未作恢复"));
  }
  auto kept = folder.info(name_of(files.kept));
  auto current = folder.info(name_of(program));
  const bool as_recorded = kept && current && kept->kind == platform::FileKind::Regular &&
                           kept->device == record->kept_device && kept->index == record->kept_index &&
                           current->device == record->program_device && current->index == record->program_index;
  if (!as_recorded) {
    (void)folder.remove_file(name_of(files.rollback));
    (void)folder.flush_to_device();
    return std::unexpected("登录器或旧版本在恢复前被改动，未作恢复" + kept_still_there(files));
  }
  hold_step("rollback-waited");
  // The program's file is no longer running: one replacing rename.
  if (auto back = folder.rename(name_of(files.kept), folder, name_of(program), true); !back) {
    return std::unexpected("恢复旧版登录器失败（" + platform::local_reason(back.error()) + "）" +
                           kept_still_there(files));
  }
  (void)folder.flush_to_device();
  hold_step("rolled-back");
  (void)folder.remove_file(name_of(files.trial));
  (void)folder.remove_file(name_of(files.started));
  // The record goes after the lock, as a take-over's: whoever waits for it
  // to go finds the lock free. This copy stays for a later start to remove.
  lock->close();
  (void)folder.remove_file(name_of(files.rollback));
  (void)folder.flush_to_device();
  if (open_window) (void)platform::start_program(platform::path_text(program), {});
  return "已恢复旧版登录器: " + platform::path_text(program);
}

}  // namespace kelo
