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

std::expected<bool, std::string> check_entry(const InstallPlace& place, const fs::path& name) {
  auto info = place.info(name);
  if (!info) {
    if (info.error().not_found) return false;
    return std::unexpected("无法检查安装文件: " + platform::local_reason(info.error()) + ": " +
                           platform::path_text(place.at(name)));
  }
  // Folders, links, pipes and devices are never written over or opened.
  if (info->kind != platform::FileKind::Regular) {
    return std::unexpected("安装路径不是普通文件: " + platform::path_text(place.at(name)));
  }
  return true;
}

std::expected<InstallLock, LockFailure> lock_in(const InstallPlace& place) {
  const fs::path name = platform::path_from_text(INSTALL_LOCK_NAME);
  const fs::path lock_path = place.at(name);
  if (auto checked = check_entry(place, name); !checked) return std::unexpected(LockFailure{checked.error()});
  // Opened without following a link and without waiting on a pipe: a name
  // swapped in after the check is refused here, on the handle.
  auto file = place.open(name, platform::OpenMode::CreateReadWrite);
  if (!file) {
    if (file.error().not_regular) {
      return std::unexpected(LockFailure{"安装路径不是普通文件: " + platform::path_text(lock_path)});
    }
    return std::unexpected(LockFailure{"无法锁定安装目录: " + platform::local_reason(file.error()) + ": " +
                                       platform::path_text(lock_path)});
  }
  // A lock file of another user is not ours to wait on (nor to write).
  auto mine = place.owned_by_current_user(*file, name);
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

std::expected<InstallLock, LockFailure> try_install_lock(const fs::path& folder) {
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected(
        LockFailure{"无法创建目录: " + platform::local_reason(made.error()) + ": " + platform::path_text(folder)});
  }
  return lock_in(InstallPlace(folder));
}

template <typename Try>
std::expected<InstallLock, std::string> lock_waiting(const Try& attempt_lock, std::chrono::milliseconds limit) {
  constexpr auto STEP = std::chrono::milliseconds(100);
  const auto attempts = limit / STEP + 1;
  for (std::int64_t attempt = 1;; ++attempt) {
    auto lock = attempt_lock();
    if (lock) return std::move(*lock);
    if (!lock.error().busy || attempt >= attempts) return std::unexpected(std::move(lock.error().message));
    std::this_thread::sleep_for(STEP);
  }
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

std::expected<InstallLock, std::string> acquire_install_lock(const platform::SafeFolder& folder) {
  auto lock = lock_in(InstallPlace(folder));
  if (!lock) return std::unexpected(std::move(lock.error().message));
  return std::move(*lock);
}

std::expected<InstallLock, std::string> acquire_install_lock_waiting(const platform::SafeFolder& folder,
                                                                     std::chrono::milliseconds limit) {
  return lock_waiting([&] { return lock_in(InstallPlace(folder)); }, limit);
}

std::expected<bool, std::string> check_install_path(const fs::path& path) {
  return check_entry(InstallPlace::of(path), InstallPlace::name_of(path));
}

std::expected<bool, std::string> check_install_path(const platform::SafeFolder& folder, const fs::path& name) {
  return check_entry(InstallPlace(folder), name);
}

namespace {

std::expected<std::vector<fs::path>, std::string> replaced_jars_in(const InstallPlace& mods,
                                                                   std::string_view new_name) {
  auto names = mods.list();
  if (!names) {
    return std::unexpected("无法读取 mods 目录: " + platform::local_reason(names.error()) + ": " +
                           platform::path_text(mods.path()));
  }
  // The target itself is found by identity: on a folder that ignores case a
  // name differing only in case is the target, elsewhere it is another jar.
  const auto target = mods.info(platform::path_from_text(new_name));
  std::vector<fs::path> found;
  for (const auto& raw : *names) {
    const std::string name = to_valid_utf8(raw);
    if (!is_client_jar_name(name)) continue;
    if (name == new_name) continue;
    const fs::path entry_name = platform::path_from_text(raw);
    if (equal_ignoring_ascii_case(name, new_name) && target) {
      const auto entry = mods.info(entry_name);
      if (entry && entry->device == target->device && entry->index == target->index) continue;
    }
    if (auto checked = check_entry(mods, entry_name); !checked) return std::unexpected(checked.error());
    found.push_back(mods.at(entry_name));
  }
  std::ranges::sort(found);
  return found;
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> find_replaced_client_jars(const fs::path& mods,
                                                                            std::string_view new_name) {
  return replaced_jars_in(InstallPlace(mods), new_name);
}

std::expected<std::vector<fs::path>, std::string> find_replaced_client_jars(const platform::SafeFolder& mods,
                                                                            std::string_view new_name) {
  return replaced_jars_in(InstallPlace(mods), new_name);
}

// ---- StagedFile -------------------------------------------------------------

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      place_(std::move(other.place_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      persisted_(other.persisted_) {
  other.name_.clear();
  other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    place_ = std::move(other.place_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    persisted_ = other.persisted_;
    other.name_.clear();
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
  if (!persisted_ && !name_.empty()) (void)place_.remove_file(name_);
  name_.clear();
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

std::expected<fs::path, std::string> create_unique_name(const InstallPlace& place, std::string_view prefix,
                                                        std::string_view suffix, const NameCreate& create,
                                                        const NameDraw& draw) {
  std::uint32_t collisions = 0;
  for (std::uint32_t attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    std::string text(prefix);
    text += draw(collisions == 3);
    text += suffix;
    fs::path name = platform::path_from_text(text);
    auto made = create(name);
    if (made) return name;
    if (!made.error().already_exists) return std::unexpected(made.error().text + " at path " + quoted(place.at(name)));
    ++collisions;
  }
  return std::unexpected("too many temporary files exist at path " + quoted(place.path()));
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
  auto name = create_unique_name(
      InstallPlace(base), prefix, suffix, [&](const fs::path& candidate) { return create(base / candidate); }, draw);
  if (!name) return std::unexpected(name.error());
  return base / *name;
}

namespace {

std::expected<StagedFile, std::string> staged_file_in(const InstallPlace& place, std::string_view prefix,
                                                      std::string_view suffix) {
  platform::File file;
  auto name = create_unique_name(place, prefix, suffix, [&](const fs::path& candidate) -> platform::OsResult<void> {
    auto opened = place.open(candidate, platform::OpenMode::CreateNew);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    return {};
  });
  if (!name) return std::unexpected(name.error());
  return StagedFile(std::move(file), place, std::move(*name));
}

}  // namespace

std::expected<StagedFile, std::string> create_staged_file(const fs::path& folder, std::string_view prefix,
                                                          std::string_view suffix) {
  fs::path base = folder;
  if (!base.is_absolute()) {
    auto absolute = platform::absolute_path(base);
    if (!absolute) return std::unexpected(absolute.error().text);
    base = *absolute;
  }
  return staged_file_in(InstallPlace(base), prefix, suffix);
}

std::expected<StagedFile, std::string> create_staged_file(const platform::SafeFolder& folder, std::string_view prefix,
                                                          std::string_view suffix) {
  return staged_file_in(InstallPlace(folder), prefix, suffix);
}

// ---- Backups left behind -----------------------------------------------------

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether `name` is prefix + 6 letters or digits + suffix.
bool matches_temporary(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix.size(), 6), is_name_char);
}

// A backup folder holds nothing to restore when every file in it still has
// its original name elsewhere (a second name of the same file); a file that
// lives only in the backup is never deleted, so such a folder is kept.
bool backup_holds_only_copies(const InstallPlace& backup) {
  auto names = backup.list();
  if (!names) return false;
  return std::ranges::all_of(*names, [&](const std::string& raw) {
    auto info = backup.info(platform::path_from_text(raw));
    return info && info->kind == platform::FileKind::Regular && info->links > 1;
  });
}

enum class SpentBackup { NotOurs, Removed, Kept };

// A backup folder of this user named `name` in the folder: removed when it
// holds nothing to restore, otherwise kept.
SpentBackup remove_spent_backup(const InstallPlace& folder, const fs::path& name) {
  auto info = folder.info(name);
  auto mine = folder.owned_by_current_user(name);
  if (!info || info->kind != platform::FileKind::Directory || !mine || !*mine) return SpentBackup::NotOurs;
  bool only_copies = false;
  {
    // Closed again before the removal: on Windows an open handle keeps it.
    auto backup = folder.child(name);
    if (!backup) return SpentBackup::NotOurs;
    only_copies = backup_holds_only_copies(*backup);
  }
  if (!only_copies) return SpentBackup::Kept;
  (void)folder.remove_tree(name);
  return SpentBackup::Removed;
}

// Before a transaction puts anything in place in the folder: backups an
// earlier refused or killed run could not remove (such as a second name of a
// file the game held) go while their files still have their original names,
// which this transaction may be about to replace.
void remove_spent_backups(const InstallPlace& folder) {
  auto names = folder.list();
  if (!names) return;
  for (const auto& raw : *names) {
    if (matches_temporary(to_valid_utf8(raw), BACKUP_PREFIX, "")) {
      (void)remove_spent_backup(folder, platform::path_from_text(raw));
    }
  }
}

}  // namespace

// ---- The transaction ------------------------------------------------------

namespace {

// Where a file of the transaction lies.
struct Spot {
  InstallPlace place;
  fs::path name;
};

// A file named by path: by handle in the staged file's folder when that is
// an opened folder, otherwise by the path itself.
Spot spot_of(const fs::path& path, const StagedFile& staged) {
  if (staged.place().by_handle()) return {staged.place(), InstallPlace::name_of(path)};
  return {InstallPlace::of(path), InstallPlace::name_of(path)};
}

struct MovedJar {
  Spot former;
  std::size_t backup = 0;  // index into the transaction's backup folders
  fs::path name;           // its name in that backup folder
};

// Removes the backup folder on every path except the one that keeps it.
class BackupDirectory {
 public:
  BackupDirectory(InstallPlace host, fs::path name, InstallPlace inside)
      : host_(std::move(host)), name_(std::move(name)), inside_(std::move(inside)) {}
  BackupDirectory(const BackupDirectory&) = delete;
  BackupDirectory& operator=(const BackupDirectory&) = delete;
  ~BackupDirectory() {
    // The folder's own handle goes first: on Windows an open handle keeps it.
    inside_ = InstallPlace();
    if (!kept_) (void)host_.remove_tree(name_);
  }
  [[nodiscard]] fs::path path() const { return host_.at(name_); }
  [[nodiscard]] const InstallPlace& inside() const { return inside_; }
  void keep() { kept_ = true; }

 private:
  InstallPlace host_;
  fs::path name_;
  InstallPlace inside_;
  bool kept_ = false;
};

// One file's part of the transaction.
struct Placement {
  StagedInstall file;
  Spot target;
  std::size_t backup = 0;  // index into the transaction's backup folders
  fs::path previous;       // the former target's name in the backup folder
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

  // The folder that holds each file's backup: the opened folder itself, or
  // the target's folder made absolute. Backups that earlier runs left there
  // with nothing to restore go first, before this run makes its own.
  std::vector<InstallPlace> hosts;
  for (Placement& p : placements) {
    const fs::path& target = p.file.target;
    if (!has_parent(target)) return std::unexpected(std::string("安装目录无效"));
    p.target = spot_of(target, p.file.staged);
    InstallPlace host = p.target.place;
    if (!host.by_handle()) {
      auto folder = install_directory(target);
      if (!folder) return std::unexpected(folder.error());
      host = InstallPlace(*folder);
    }
    hosts.push_back(std::move(host));
  }
  for (std::size_t n = 0; n < hosts.size(); ++n) {
    const auto same = [&](const InstallPlace& h) { return h.path() == hosts[n].path(); };
    if (std::ranges::none_of(hosts.begin(), hosts.begin() + static_cast<std::ptrdiff_t>(n), same)) {
      remove_spent_backups(hosts[n]);
    }
  }

  for (std::size_t n = 0; n < placements.size(); ++n) {
    Placement& p = placements[n];
    const fs::path& target = p.file.target;
    auto existed = check_entry(p.target.place, p.target.name);
    if (!existed) return std::unexpected(existed.error());
    p.existed = *existed;
    const InstallPlace& host = hosts[n];
    const auto known = std::ranges::find(folders, host.path());
    p.backup = static_cast<std::size_t>(known - folders.begin());
    if (known == folders.end()) {
      auto name = create_unique_name(host, BACKUP_PREFIX, "",
                                     [&](const fs::path& candidate) { return host.make_private_folder(candidate); });
      if (!name) return std::unexpected("无法创建备份目录: " + name.error());
      auto inside = host.child(*name);
      if (!inside) {
        (void)host.remove_tree(*name);
        return std::unexpected("无法创建备份目录: " + inside.error());
      }
      folders.push_back(host.path());
      backups.push_back(std::make_unique<BackupDirectory>(host, std::move(*name), std::move(*inside)));
    }
    p.previous = "previous-target" + (n == 0 ? std::string() : "-" + std::to_string(n));
    const InstallPlace& backup = backups[p.backup]->inside();
    if (p.existed) {
      // A second name for the very file where possible, so a rollback brings
      // back its content, mode and time exactly; otherwise an exact copy.
      auto kept = p.target.place.preserve(p.target.name, backup, p.previous);
      if (!kept) {
        if (kept.error().not_regular) {
          return std::unexpected("安装路径不是普通文件: " + platform::path_text(target));
        }
        // Held by the running game: it could not be replaced either.
        if (kept.error().in_use) {
          return std::unexpected("写入安装文件失败，请关闭游戏后重试: " + platform::local_reason(kept.error()) + ": " +
                                 platform::path_text(target));
        }
        return std::unexpected("备份已安装文件失败: " + kept.error().text);
      }
      if (*kept) {
        auto saved = backup.open(p.previous, platform::OpenMode::Read);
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
    const StagedFile& staged = p.file.staged;
    auto moved_in = staged.place().rename(staged.name(), p.target.place, p.target.name, p.existed);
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
    const InstallPlace& backup = backups[placements[n].backup]->inside();
    for (const fs::path& former : placements[n].file.replaced) {
      const Spot from = spot_of(former, placements[n].file.staged);
      fs::path destination = "old-" + std::to_string(old_jars++) + ".jar";
      if (auto renamed = from.place.rename(from.name, backup, destination, true); !renamed) {
        const std::string reason = platform::local_reason(renamed.error()) + ": " + platform::path_text(former);
        failure = Failure{"旧版本文件被占用或已变化，已恢复安装前的文件，请关闭游戏后重试: " + reason, reason};
        break;
      }
      moved.push_back({from, placements[n].backup, std::move(destination)});
    }
  }
  if (!failure) return {};

  // Rollback: every step is tried even after one failed.
  bool restored = true;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!backups[it->backup]->inside().rename(it->name, it->former.place, it->former.name, true)) restored = false;
  }
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    if (!it->placed) continue;
    if (it->existed) {
      if (!backups[it->backup]->inside().rename(it->previous, it->target.place, it->target.name, true)) {
        restored = false;
      }
    } else if (!it->target.place.remove_file(it->target.name)) {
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
void remove_own_file(const InstallPlace& place, const fs::path& name) {
  auto file = place.open(name, platform::OpenMode::Read);
  if (!file) return;
  auto own = file->is_own_private();
  file->close();
  if (own && *own) (void)place.remove_file(name);
}

std::vector<std::string> remove_leftovers_in(const InstallPlace& folder) {
  std::vector<std::string> kept;
  auto names = folder.list();
  if (!names) return kept;
  for (const auto& raw : *names) {
    const std::string text = to_valid_utf8(raw);
    const fs::path name = platform::path_from_text(raw);
    if (matches_temporary(text, FONT_DOWNLOAD_PREFIX, FONT_DOWNLOAD_SUFFIX) || is_record_temporary(text)) {
      remove_own_file(folder, name);
      continue;
    }
    if (!matches_temporary(text, BACKUP_PREFIX, "")) continue;
    if (remove_spent_backup(folder, name) == SpentBackup::Kept) {
      kept.push_back("早先中断的安装留下了备份，其中有原位置已不存在的文件，已保留: " +
                     platform::path_text(folder.at(name)));
    }
  }
  std::ranges::sort(kept);
  return kept;
}

}  // namespace

std::vector<std::string> remove_stale_leftovers(const fs::path& folder) {
  return remove_leftovers_in(InstallPlace(folder));
}

std::vector<std::string> remove_stale_leftovers(const platform::SafeFolder& folder) {
  return remove_leftovers_in(InstallPlace(folder));
}

}  // namespace kelo
