// The install transaction. Files are moved by rename only (the staged file lies
// beside its target); only the previous target is copied, into the backup.
#include "install/transaction.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "install/leftovers.hpp"
#include "install/lock.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;
using platform::SafeFolder;

namespace {

constexpr std::array<std::string_view, 3> CLIENT_JAR_PREFIXES{"brackenloft-", "jinkclient-", "kelo-"};

// Case matters in both tests: "kelo-1.jar" counts, "Kelo-1.jar" and "kelo-1.jar.bak" do not.
bool is_client_jar_name(std::string_view name) {
  if (!name.ends_with(".jar")) return false;
  return std::ranges::any_of(CLIENT_JAR_PREFIXES, [&](std::string_view p) { return name.starts_with(p); });
}

// One component naming an entry of the folder itself.
bool is_plain_name(const fs::path& name) {
  return !name.empty() && name == name.filename() && name != "." && name != "..";
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> find_replaced_client_jars(const SafeFolder& mods,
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
    if (auto checked = check_install_path(mods, entry_name); !checked) return std::unexpected(checked.error());
    found.push_back(entry_name);
  }
  std::ranges::sort(found);
  return found;
}

namespace {

#ifdef KELO_INSTALL_TEST_SEAMS
std::function<void()> before_rollback;
#endif

// A file that moved into a backup folder, and the name it left.
struct MovedJar {
  fs::path former;
  const SafeFolder* folder = nullptr;  // where it was
  std::size_t backup = 0;              // index into the transaction's backup folders
  fs::path name;                       // its name in that backup folder
};

// A backup folder, open; removed on every path except the one that keeps it.
class BackupDirectory {
 public:
  BackupDirectory(const SafeFolder& host, fs::path name, SafeFolder inside)
      : host_(&host), name_(std::move(name)), inside_(std::make_unique<SafeFolder>(std::move(inside))) {}
  BackupDirectory(const BackupDirectory&) = delete;
  BackupDirectory& operator=(const BackupDirectory&) = delete;
  ~BackupDirectory() {
    // The folder's own handle goes first: on Windows an open handle keeps it.
    inside_.reset();
    if (!kept_) (void)host_->remove_tree(name_);
  }
  [[nodiscard]] const SafeFolder& host() const { return *host_; }
  [[nodiscard]] fs::path path() const { return host_->path() / name_; }
  [[nodiscard]] const SafeFolder& inside() const { return *inside_; }
  void keep() { kept_ = true; }

 private:
  const SafeFolder* host_;
  fs::path name_;
  std::unique_ptr<SafeFolder> inside_;
  bool kept_ = false;
};

// One file's part of the transaction.
struct Placement {
  StagedInstall file;
  std::size_t backup = 0;  // index into the transaction's backup folders
  fs::path previous;       // the former target's name in the backup folder
  bool existed = false;
  // Set only after the rename succeeded; the rollback leaves files without it alone.
  bool placed = false;

  [[nodiscard]] const SafeFolder& folder() const { return file.staged.folder(); }
  [[nodiscard]] fs::path shown(const fs::path& name) const { return folder().path() / name; }
};

// The backup folder of `host` among those made so far, made when there is none yet.
std::expected<std::size_t, std::string> backup_for(const SafeFolder& host,
                                                   std::vector<std::unique_ptr<BackupDirectory>>& backups) {
  const auto known = std::ranges::find_if(backups, [&](const auto& b) { return b->host().path() == host.path(); });
  if (known != backups.end()) return static_cast<std::size_t>(known - backups.begin());
  auto name = create_unique_name(host, BACKUP_PREFIX, "",
                                 [&](const fs::path& candidate) { return host.make_private_folder(candidate); });
  if (!name) return std::unexpected("无法创建备份目录: " + name.error());
  auto inside = host.open_child(*name);
  if (!inside) {
    (void)host.remove_tree(*name);
    return std::unexpected("无法创建备份目录: " + inside.error().text);
  }
  backups.push_back(std::make_unique<BackupDirectory>(host, std::move(*name), std::move(*inside)));
  return backups.size() - 1;
}

// Keeps the existing target of `p` in its backup folder: a second name for
// the very file where possible, so a rollback brings back its content, mode
// and time exactly; otherwise an exact copy, flushed.
std::expected<void, std::string> keep_previous(const Placement& p, const SafeFolder& backup) {
  const fs::path& target = p.file.target;
  auto kept = p.folder().preserve(target, backup, p.previous);
  if (!kept) {
    if (kept.error().not_regular) {
      return std::unexpected("安装路径不是普通文件: " + platform::path_text(p.shown(target)));
    }
    // Held by the running game: it could not be replaced either.
    if (kept.error().in_use) {
      return std::unexpected("写入安装文件失败，请关闭游戏后重试: " + platform::local_reason(kept.error()) + ": " +
                             platform::path_text(p.shown(target)));
    }
    return std::unexpected("备份已安装文件失败: " + kept.error().text);
  }
  if (*kept) {
    auto saved = backup.open_file(p.previous, platform::OpenMode::Read);
    if (!saved) return std::unexpected("保存备份失败: " + saved.error().text);
    if (auto flushed = saved->flush_to_device(); !flushed) {
      return std::unexpected("保存备份失败: " + flushed.error().text);
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_staged_files(std::vector<StagedInstall> files) {
  std::vector<Placement> placements;
  for (auto& f : files) {
    if (!is_plain_name(f.target)) return std::unexpected(std::string("安装目录无效"));
    Placement p;
    p.file = std::move(f);
    placements.push_back(std::move(p));
  }
  // Backups that earlier runs left in these folders with nothing to restore
  // go first, before this run makes its own.
  for (std::size_t n = 0; n < placements.size(); ++n) {
    const auto same = [&](const Placement& p) { return p.folder().path() == placements[n].folder().path(); };
    if (std::ranges::none_of(placements.begin(), placements.begin() + static_cast<std::ptrdiff_t>(n), same)) {
      remove_spent_backups(placements[n].folder());
    }
  }

  // A backup folder per install folder; destroyed (removed) in every case but
  // the one that keeps them.
  std::vector<std::unique_ptr<BackupDirectory>> backups;
  for (std::size_t n = 0; n < placements.size(); ++n) {
    Placement& p = placements[n];
    auto existed = check_install_path(p.folder(), p.file.target);
    if (!existed) return std::unexpected(existed.error());
    p.existed = *existed;
    auto backup = backup_for(p.folder(), backups);
    if (!backup) return std::unexpected(backup.error());
    p.backup = *backup;
    p.previous = "previous-target" + (n == 0 ? std::string() : "-" + std::to_string(n));
    if (p.existed) {
      if (auto kept = keep_previous(p, backups[p.backup]->inside()); !kept) return kept;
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
    auto moved_in = p.folder().rename(staged.name(), p.folder(), p.file.target, p.existed);
    if (!moved_in) {
      const std::string reason =
          platform::local_reason(moved_in.error()) + ": " + platform::path_text(p.shown(p.file.target));
      failure = Failure{"写入安装文件失败，请关闭游戏后重试: " + reason, reason};
      break;
    }
    p.file.staged.persist();
    p.placed = true;
  }
  std::size_t old_jars = 0;
  for (std::size_t n = 0; !failure && n < placements.size(); ++n) {
    const Placement& p = placements[n];
    const SafeFolder& backup = backups[p.backup]->inside();
    for (const fs::path& former : p.file.replaced) {
      fs::path destination = "old-" + std::to_string(old_jars++) + ".jar";
      if (auto renamed = p.folder().rename(former, backup, destination, true); !renamed) {
        const std::string reason =
            platform::local_reason(renamed.error()) + ": " + platform::path_text(p.shown(former));
        failure = Failure{"旧版本文件被占用或已变化，已恢复安装前的文件，请关闭游戏后重试: " + reason, reason};
        break;
      }
      moved.push_back({former, &p.folder(), p.backup, std::move(destination)});
    }
  }
  if (!failure) return {};

#ifdef KELO_INSTALL_TEST_SEAMS
  if (before_rollback) before_rollback();
#endif
  // Rollback: every step is tried even after one failed.
  bool restored = true;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!backups[it->backup]->inside().rename(it->name, *it->folder, it->former, true)) restored = false;
  }
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    if (!it->placed) continue;
    if (it->existed) {
      if (!backups[it->backup]->inside().rename(it->previous, it->folder(), it->file.target, true)) restored = false;
    } else if (!it->folder().remove_file(it->file.target)) {
      restored = false;
    }
  }
  if (restored) return std::unexpected(failure->message);
  for (auto& backup : backups) backup->keep();
  return std::unexpected("安装失败且部分文件无法恢复，请关闭游戏。备份保留在 " +
                         platform::path_text(backups.front()->path()) + ": " + failure->reason);
}

#ifdef KELO_INSTALL_TEST_SEAMS
void set_before_rollback(std::function<void()> hook) { before_rollback = std::move(hook); }
#endif

// A single file goes through the same transaction, with the same backup and rollback.
std::expected<void, std::string> install_staged_file(StagedFile staged, const fs::path& target,
                                                     const std::vector<fs::path>& replaced) {
  std::vector<StagedInstall> files;
  files.push_back(StagedInstall{std::move(staged), target, replaced});
  return install_staged_files(std::move(files));
}

}  // namespace kelo
