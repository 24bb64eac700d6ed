// The install transaction. Files are moved by rename only (the staged file lies
// beside its target); only the previous target is copied, into the backup.
#include "install/transaction.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "core/text.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kelo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_BUSY = "lock acquisition failed because the operation would block";
constexpr std::string_view LOCK_FAILED = "lock acquisition failed due to I/O error";
constexpr std::array<std::string_view, 3> CLIENT_JAR_PREFIXES{"brackenloft-", "jinkclient-", "kelo-"};

bool is_client_jar_name(std::string_view name) {
  if (!name.ends_with(".jar")) return false;
  return std::ranges::any_of(CLIENT_JAR_PREFIXES, [&](std::string_view p) { return name.starts_with(p); });
}

std::string quoted(const fs::path& path) { return "\"" + platform::path_text(path) + "\""; }

// A bare root (or an empty path) has no folder to install into.
bool has_parent(const fs::path& target) { return !target.empty() && target.has_relative_path(); }

// The absolute folder a target lives in.
std::expected<fs::path, std::string> install_directory(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) {
    auto cwd = platform::current_directory();
    if (!cwd) return std::unexpected("无法创建备份目录: " + cwd.error().text);
    return *cwd;
  }
  auto absolute = platform::absolute_path(parent);
  if (!absolute) return std::unexpected("无法创建备份目录: " + absolute.error().text);
  return *absolute;
}

}  // namespace

namespace {

struct LockFailure {
  std::string message;
  bool busy = false;  // another holder has the lock
};

std::expected<InstallLock, LockFailure> try_install_lock(const fs::path& folder) {
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected(
        LockFailure{"无法创建目录: " + platform::local_reason(made.error()) + ": " + platform::path_text(folder)});
  }
  const fs::path lock_path = folder / INSTALL_LOCK_NAME;
  if (auto checked = check_install_path(lock_path); !checked) return std::unexpected(LockFailure{checked.error()});
  // Opened without following a link and without waiting on a pipe: a name
  // swapped in after the check is refused here, on the handle.
  auto file = platform::File::open_regular(lock_path, platform::OpenMode::CreateReadWrite);
  if (!file) {
    if (file.error().not_regular) {
      return std::unexpected(LockFailure{"安装路径不是普通文件: " + platform::path_text(lock_path)});
    }
    return std::unexpected(LockFailure{"无法锁定安装目录: " + platform::local_reason(file.error()) + ": " +
                                       platform::path_text(lock_path)});
  }
  // A lock file of another user is not ours to wait on (nor to write).
  auto mine = platform::owned_by_current_user(*file, lock_path);
  if (!mine) {
    if (mine.error().not_regular) {
      return std::unexpected(LockFailure{"安装路径不是普通文件: " + platform::path_text(lock_path)});
    }
    return std::unexpected(LockFailure{"无法锁定安装目录: " + platform::local_reason(mine.error())});
  }
  if (!*mine) {
    return std::unexpected(LockFailure{"安装锁文件属于其他用户，已拒绝使用: " + platform::path_text(lock_path)});
  }
  if (auto locked = file->try_lock_exclusive(); !locked) {
    return std::unexpected(LockFailure{std::string("安装目录正在使用或无法锁定，请稍后重试: ") +
                                           std::string(locked.error().would_block ? LOCK_BUSY : LOCK_FAILED),
                                       locked.error().would_block});
  }
  return InstallLock(std::move(*file));
}

}  // namespace

bool is_local_failure(std::string_view message) {
  static constexpr std::array<std::string_view, 14> LOCAL{"无法锁定安装目录",           "安装目录正在使用或无法锁定",
                                                          "安装锁文件属于其他用户",     "无法创建目录",
                                                          "安装路径不是普通文件",       "无法检查安装文件",
                                                          "无法读取 mods 目录",         "无法创建备份目录",
                                                          "备份已安装文件失败",         "保存备份失败",
                                                          "写入安装文件失败",           "旧版本文件被占用",
                                                          "安装失败且部分文件无法恢复", "无法复核已安装文件"};
  if (message.starts_with(LOCAL_FAILURE_TAG)) return true;
  return std::ranges::any_of(LOCAL, [&](std::string_view m) { return message.starts_with(m); });
}

std::expected<InstallLock, std::string> acquire_install_lock(const fs::path& folder) {
  auto lock = try_install_lock(folder);
  if (!lock) return std::unexpected(std::move(lock.error().message));
  return std::move(*lock);
}

std::expected<InstallLock, std::string> acquire_install_lock_waiting(const fs::path& folder,
                                                                     std::chrono::milliseconds limit) {
  constexpr auto STEP = std::chrono::milliseconds(100);
  const auto attempts = limit / STEP + 1;
  for (std::int64_t attempt = 1;; ++attempt) {
    auto lock = try_install_lock(folder);
    if (lock) return std::move(*lock);
    if (!lock.error().busy || attempt >= attempts) return std::unexpected(std::move(lock.error().message));
    std::this_thread::sleep_for(STEP);
  }
}

std::expected<bool, std::string> check_install_path(const fs::path& path) {
  auto info = platform::file_info_no_follow(path);
  if (!info) {
    if (info.error().not_found) return false;
    return std::unexpected("无法检查安装文件: " + platform::local_reason(info.error()) + ": " +
                           platform::path_text(path));
  }
  // Folders, links, pipes and devices are never written over or opened.
  if (info->kind != platform::FileKind::Regular) {
    return std::unexpected("安装路径不是普通文件: " + platform::path_text(path));
  }
  return true;
}

std::expected<std::vector<fs::path>, std::string> find_replaced_client_jars(const fs::path& mods,
                                                                            std::string_view new_name) {
  auto names = platform::list_directory(mods);
  if (!names) {
    return std::unexpected("无法读取 mods 目录: " + platform::local_reason(names.error()) + ": " +
                           platform::path_text(mods));
  }
  // The target itself is found by identity: on a folder that ignores case a
  // name differing only in case is the target, elsewhere it is another jar.
  const auto target = platform::file_info_no_follow(mods / platform::path_from_text(new_name));
  std::vector<fs::path> found;
  for (const auto& raw : *names) {
    const std::string name = to_valid_utf8(raw);
    if (!is_client_jar_name(name)) continue;
    if (name == new_name) continue;
    fs::path path = mods / platform::path_from_text(raw);
    if (equal_ignoring_ascii_case(name, new_name) && target) {
      const auto entry = platform::file_info_no_follow(path);
      if (entry && entry->device == target->device && entry->index == target->index) continue;
    }
    if (auto checked = check_install_path(path); !checked) return std::unexpected(checked.error());
    found.push_back(std::move(path));
  }
  std::ranges::sort(found);
  return found;
}

// ---- StagedFile -------------------------------------------------------------

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), persisted_(other.persisted_) {
  other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    persisted_ = other.persisted_;
    other.path_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::persist() {
  file_.close();
  persisted_ = true;
}

void StagedFile::discard() {
  file_.close();
  if (!persisted_ && !path_.empty()) (void)platform::remove_file(path_);
  path_.clear();
}

// ---- Temporary names --------------------------------------------------------

std::string draw_random_name_part(bool reseed) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto seed = [] {
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t value = 0;
    if (platform::system_random(bytes)) {
      for (auto b : bytes) value = (value << 8) | b;
    } else {
      value = std::random_device{}();
    }
    return value;
  };
  thread_local std::mt19937_64 generator(seed());
  if (reseed) generator.seed(seed());
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(6, ' ');
  for (auto& c : out) c = alphabet[pick(generator)];
  return out;
}

std::expected<fs::path, std::string> create_unique_entry(const fs::path& folder, std::string_view prefix,
                                                         std::string_view suffix, const EntryCreate& create,
                                                         const NameDraw& draw) {
  fs::path base = folder;
  if (!base.is_absolute()) {
    auto absolute = platform::absolute_path(base);
    if (!absolute) return std::unexpected(absolute.error().text);
    base = *absolute;
  }
  std::uint32_t collisions = 0;
  for (std::uint32_t attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    std::string name(prefix);
    name += draw(collisions == 3);
    name += suffix;
    fs::path path = base / platform::path_from_text(name);
    auto made = create(path);
    if (made) return path;
    if (!made.error().already_exists) return std::unexpected(made.error().text + " at path " + quoted(path));
    ++collisions;
  }
  return std::unexpected("too many temporary files exist at path " + quoted(base));
}

std::expected<StagedFile, std::string> create_staged_file(const fs::path& folder, std::string_view prefix,
                                                          std::string_view suffix) {
  platform::File file;
  auto path = create_unique_entry(folder, prefix, suffix, [&](const fs::path& candidate) -> platform::OsResult<void> {
    auto opened = platform::File::open_regular(candidate, platform::OpenMode::CreateNew);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    return {};
  });
  if (!path) return std::unexpected(path.error());
  return StagedFile(std::move(file), std::move(*path));
}

// ---- The transaction ------------------------------------------------------

namespace {

struct MovedJar {
  fs::path former;
  fs::path backup;
};

// Removes the backup folder on every path except the one that keeps it.
class BackupDirectory {
 public:
  explicit BackupDirectory(fs::path path) : path_(std::move(path)) {}
  BackupDirectory(const BackupDirectory&) = delete;
  BackupDirectory& operator=(const BackupDirectory&) = delete;
  ~BackupDirectory() {
    if (!kept_) (void)platform::remove_tree(path_);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

namespace {

// One file's part of the transaction.
struct Placement {
  StagedInstall file;
  std::size_t backup = 0;  // index into the transaction's backup folders
  fs::path previous;       // the former target, kept in the backup
  bool existed = false;
  bool placed = false;
};

}  // namespace

std::expected<void, std::string> install_staged_files(std::vector<StagedInstall> files) {
  std::vector<Placement> placements;
  for (auto& f : files) {
    Placement p;
    p.file = std::move(f);
    placements.push_back(std::move(p));
  }
  // A backup folder per install folder; destroyed (removed) in every case but
  // the one that keeps them.
  std::vector<fs::path> folders;
  std::vector<std::unique_ptr<BackupDirectory>> backups;

  for (std::size_t n = 0; n < placements.size(); ++n) {
    Placement& p = placements[n];
    const fs::path& target = p.file.target;
    if (!has_parent(target)) return std::unexpected(std::string("安装目录无效"));
    auto existed = check_install_path(target);
    if (!existed) return std::unexpected(existed.error());
    p.existed = *existed;
    auto folder = install_directory(target);
    if (!folder) return std::unexpected(folder.error());
    const auto known = std::ranges::find(folders, *folder);
    p.backup = static_cast<std::size_t>(known - folders.begin());
    if (known == folders.end()) {
      auto backup_path = create_unique_entry(*folder, BACKUP_PREFIX, "", platform::create_private_directory);
      if (!backup_path) return std::unexpected("无法创建备份目录: " + backup_path.error());
      folders.push_back(*folder);
      backups.push_back(std::make_unique<BackupDirectory>(std::move(*backup_path)));
    }
    p.previous = backups[p.backup]->path() / ("previous-target" + (n == 0 ? std::string() : "-" + std::to_string(n)));
    if (p.existed) {
      // A second name for the very file where possible, so a rollback brings
      // back its content, mode and time exactly; otherwise an exact copy.
      auto kept = platform::preserve_file(target, p.previous);
      if (!kept) {
        if (kept.error().not_regular) {
          return std::unexpected("安装路径不是普通文件: " + platform::path_text(target));
        }
        return std::unexpected("备份已安装文件失败: " + kept.error().text);
      }
      if (*kept) {
        auto saved = platform::File::open_regular(p.previous, platform::OpenMode::Read);
        if (!saved) return std::unexpected("保存备份失败: " + saved.error().text);
        if (auto flushed = saved->flush_to_device(); !flushed) {
          return std::unexpected("保存备份失败: " + flushed.error().text);
        }
      }
    }
    // The staged file was made private to this user; installed, it gets the
    // user's usual mode.
    if (auto mode = p.file.staged.file().use_default_permissions(); !mode) {
      return std::unexpected("写入安装文件失败，请关闭游戏后重试: " + mode.error().text);
    }
  }

  std::vector<MovedJar> moved;
  struct Failure {
    std::string message;  // when everything was put back
    std::string reason;   // the system's text
  };
  std::optional<Failure> failure;
  for (Placement& p : placements) {
    auto moved_in = p.existed ? platform::rename_replace(p.file.staged.path(), p.file.target)
                              : platform::rename_no_replace(p.file.staged.path(), p.file.target);
    if (!moved_in) {
      const std::string reason = platform::local_reason(moved_in.error()) + ": " + platform::path_text(p.file.target);
      failure = Failure{"写入安装文件失败，请关闭游戏后重试: " + reason, reason};
      break;
    }
    p.file.staged.persist();
    p.placed = true;
  }
  std::size_t old_jars = 0;
  for (std::size_t n = 0; !failure && n < placements.size(); ++n) {
    for (const fs::path& former : placements[n].file.replaced) {
      fs::path destination = backups[placements[n].backup]->path() / ("old-" + std::to_string(old_jars++) + ".jar");
      if (auto renamed = platform::rename_replace(former, destination); !renamed) {
        const std::string reason = platform::local_reason(renamed.error()) + ": " + platform::path_text(former);
        failure = Failure{"旧版本文件被占用或已变化，已恢复安装前的文件，请关闭游戏后重试: " + reason, reason};
        break;
      }
      moved.push_back({former, std::move(destination)});
    }
  }
  if (!failure) return {};

  // Rollback: every step is tried even after one failed.
  bool restored = true;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!platform::rename_replace(it->backup, it->former)) restored = false;
  }
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    if (!it->placed) continue;
    if (it->existed) {
      if (!platform::rename_replace(it->previous, it->file.target)) restored = false;
    } else if (!platform::remove_file(it->file.target)) {
      restored = false;
    }
  }
  if (restored) return std::unexpected(failure->message);
  for (auto& backup : backups) backup->keep();
  return std::unexpected("安装失败且部分文件无法恢复，请关闭游戏。备份保留在 " +
                         platform::path_text(backups.front()->path()) + ": " + failure->reason);
}

std::expected<void, std::string> install_staged_file(StagedFile staged, const fs::path& target,
                                                     const std::vector<fs::path>& replaced) {
  std::vector<StagedInstall> files;
  files.push_back(StagedInstall{std::move(staged), target, replaced});
  return install_staged_files(std::move(files));
}

// ---- Leftovers of killed runs ------------------------------------------------

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether `name` is prefix + 6 letters or digits + suffix.
bool matches_temporary(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix.size(), 6), is_name_char);
}

// A resume record's temporary file: <name>.partial.meta.XXXXXX.tmp.
bool is_record_temporary(std::string_view name) {
  constexpr std::string_view middle = ".partial.meta.";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < middle.size() + 6 + suffix.size() + 1) return false;
  const std::string_view tail = name.substr(name.size() - (middle.size() + 6 + suffix.size()));
  return matches_temporary(tail, middle, suffix);
}

// A file of this user that nobody else may write: removed by name (in a
// sticky folder nobody else can swap that name meanwhile).
void remove_own_file(const fs::path& path) {
  auto file = platform::File::open_regular(path, platform::OpenMode::Read);
  if (!file) return;
  auto own = file->is_own_private();
  file->close();
  if (own && *own) (void)platform::remove_file(path);
}

// A backup folder is removed when every file in it still has its original
// name elsewhere (a second name of the same file); a file that lives only in
// the backup is never deleted, so such a folder is kept.
bool backup_holds_only_copies(const fs::path& backup) {
  auto names = platform::list_directory(backup);
  if (!names) return false;
  return std::ranges::all_of(*names, [&](const std::string& raw) {
    auto info = platform::file_info_no_follow(backup / platform::path_from_text(raw));
    return info && info->kind == platform::FileKind::Regular && info->links > 1;
  });
}

}  // namespace

std::vector<std::string> remove_stale_leftovers(const fs::path& folder) {
  std::vector<std::string> kept;
  auto names = platform::list_directory(folder);
  if (!names) return kept;
  for (const auto& raw : *names) {
    const std::string name = to_valid_utf8(raw);
    const fs::path path = folder / platform::path_from_text(raw);
    if (matches_temporary(name, FONT_DOWNLOAD_PREFIX, FONT_DOWNLOAD_SUFFIX) || is_record_temporary(name)) {
      remove_own_file(path);
      continue;
    }
    if (!matches_temporary(name, BACKUP_PREFIX, "")) continue;
    auto info = platform::file_info_no_follow(path);
    auto mine = platform::owned_by_current_user(path);
    if (!info || info->kind != platform::FileKind::Directory || !mine || !*mine) continue;
    if (backup_holds_only_copies(path)) {
      (void)platform::remove_tree(path);
    } else {
      kept.push_back("早先中断的安装留下了备份，其中有原位置已不存在的文件，已保留: " + platform::path_text(path));
    }
  }
  std::ranges::sort(kept);
  return kept;
}

}  // namespace kelo
