// The install transaction. Files are moved by rename only (the staged file lies
// beside its target); only the previous target is copied, into the backup.
#include "install/transaction.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "core/text.hpp"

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

std::expected<InstallLock, std::string> acquire_install_lock(const fs::path& folder) {
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected("无法创建目录: " + made.error().text);
  }
  const fs::path lock_path = folder / INSTALL_LOCK_NAME;
  if (auto checked = check_install_path(lock_path); !checked) return std::unexpected(checked.error());
  auto file = platform::File::open(lock_path, platform::OpenMode::CreateReadWrite);
  if (!file) return std::unexpected("无法锁定安装目录: " + file.error().text);
  if (auto locked = file->try_lock_exclusive(); !locked) {
    return std::unexpected(std::string("安装目录正在使用或无法锁定，请稍后重试: ") +
                           std::string(locked.error().would_block ? LOCK_BUSY : LOCK_FAILED));
  }
  return InstallLock(std::move(*file));
}

std::expected<bool, std::string> check_install_path(const fs::path& path) {
  auto info = platform::file_info_no_follow(path);
  if (!info) {
    if (info.error().not_found) return false;
    return std::unexpected("无法检查安装文件: " + info.error().text);
  }
  if (info->kind == platform::FileKind::Directory || info->kind == platform::FileKind::Link) {
    return std::unexpected("安装路径不是普通文件: " + platform::path_text(path));
  }
  return true;
}

std::expected<std::vector<fs::path>, std::string> find_replaced_client_jars(const fs::path& mods,
                                                                            std::string_view new_name) {
  auto names = platform::list_directory(mods);
  if (!names) return std::unexpected("无法读取 mods 目录: " + names.error().text);
  std::vector<fs::path> found;
  for (const auto& raw : *names) {
    const std::string name = to_valid_utf8(raw);
    if (!is_client_jar_name(name)) continue;
    if (equal_ignoring_ascii_case(name, new_name)) continue;
    fs::path path = mods / platform::path_from_text(raw);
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
    fs::path path = base / name;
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
    auto opened = platform::File::open(candidate, platform::OpenMode::CreateNew);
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

std::expected<void, std::string> install_staged_file(StagedFile staged, const fs::path& target,
                                                     const std::vector<fs::path>& replaced) {
  if (!has_parent(target)) return std::unexpected(std::string("安装目录无效"));
  auto existed = check_install_path(target);
  if (!existed) return std::unexpected(existed.error());
  auto folder = install_directory(target);
  if (!folder) return std::unexpected(folder.error());

  auto backup_path = create_unique_entry(*folder, BACKUP_PREFIX, "", platform::create_directory);
  if (!backup_path) return std::unexpected("无法创建备份目录: " + backup_path.error());
  BackupDirectory backup(std::move(*backup_path));
  const fs::path previous = backup.path() / "previous-target";

  if (*existed) {
    if (auto copied = platform::copy_file(target, previous); !copied) {
      return std::unexpected("备份已安装文件失败: " + copied.error().text);
    }
    auto saved = platform::File::open(previous, platform::OpenMode::ReadWrite);
    if (!saved) return std::unexpected("保存备份失败: " + saved.error().text);
    if (auto flushed = saved->flush_to_device(); !flushed) {
      return std::unexpected("保存备份失败: " + flushed.error().text);
    }
  }
  auto moved_in =
      *existed ? platform::rename_replace(staged.path(), target) : platform::rename_no_replace(staged.path(), target);
  if (!moved_in) return std::unexpected("写入安装文件失败，请关闭游戏后重试: " + moved_in.error().text);
  staged.persist();

  std::vector<MovedJar> moved;
  std::optional<platform::OsError> failure;
  for (std::size_t n = 0; n < replaced.size(); ++n) {
    fs::path destination = backup.path() / ("old-" + std::to_string(n) + ".jar");
    if (auto renamed = platform::rename_replace(replaced[n], destination); !renamed) {
      failure = renamed.error();
      break;
    }
    moved.push_back({replaced[n], std::move(destination)});
  }
  if (!failure) return {};

  // Rollback: every step is tried even after one failed.
  bool restored = true;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!platform::rename_replace(it->backup, it->former)) restored = false;
  }
  if (*existed) {
    if (!platform::rename_replace(previous, target)) restored = false;
  } else if (!platform::remove_file(target)) {
    restored = false;
  }
  if (restored) {
    return std::unexpected("旧版本文件被占用或已变化，已恢复安装前的文件，请关闭游戏后重试: " + failure->text);
  }
  backup.keep();
  return std::unexpected("安装失败且部分文件无法恢复，请关闭游戏。备份保留在 " + platform::path_text(backup.path()) +
                         ": " + failure->text);
}

}  // namespace kelo
