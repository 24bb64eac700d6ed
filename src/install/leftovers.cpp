#include "install/leftovers.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "core/text.hpp"
#include "install/staged_file.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;
using platform::SafeFolder;

namespace {

// A backup folder holds nothing to restore when every file in it still has
// its original name elsewhere (a second name of the same file); a file that
// lives only in the backup is never deleted, so such a folder is kept.
bool backup_holds_only_copies(const SafeFolder& backup) {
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
SpentBackup remove_spent_backup(const SafeFolder& folder, const fs::path& name) {
  auto info = folder.info(name);
  auto mine = folder.owned_by_current_user(name);
  if (!info || info->kind != platform::FileKind::Directory || !mine || !*mine) return SpentBackup::NotOurs;
  bool only_copies = false;
  {
    // Closed again before the removal: on Windows an open handle keeps it.
    auto backup = folder.open_child(name);
    if (!backup) return SpentBackup::NotOurs;
    only_copies = backup_holds_only_copies(*backup);
  }
  if (!only_copies) return SpentBackup::Kept;
  (void)folder.remove_tree(name);
  return SpentBackup::Removed;
}

// A resume record's temporary file: <name>.partial.meta.XXXXXX.tmp.
bool is_record_temporary(std::string_view name) {
  constexpr std::string_view middle = ".partial.meta.";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < middle.size() + 6 + suffix.size() + 1) return false;
  const std::string_view tail = name.substr(name.size() - (middle.size() + 6 + suffix.size()));
  return is_temporary_name(tail, middle, suffix);
}

// A file of this user that nobody else may write: removed by name (in a
// sticky folder nobody else can swap that name meanwhile).
void remove_own_file(const SafeFolder& folder, const fs::path& name) {
  auto file = folder.open_file(name, platform::OpenMode::Read);
  if (!file) return;
  auto own = file->is_own_private();
  file->close();
  if (own && *own) (void)folder.remove_file(name);
}

}  // namespace

void remove_spent_backups(const SafeFolder& folder) {
  auto names = folder.list();
  if (!names) return;
  for (const auto& raw : *names) {
    if (is_temporary_name(to_valid_utf8(raw), BACKUP_PREFIX, "")) {
      (void)remove_spent_backup(folder, platform::path_from_text(raw));
    }
  }
}

std::vector<std::string> remove_stale_leftovers(const SafeFolder& folder) {
  std::vector<std::string> kept;
  auto names = folder.list();
  if (!names) return kept;
  for (const auto& raw : *names) {
    const std::string text = to_valid_utf8(raw);
    const fs::path name = platform::path_from_text(raw);
    if (is_temporary_name(text, FONT_DOWNLOAD_PREFIX, FONT_DOWNLOAD_SUFFIX) || is_record_temporary(text)) {
      remove_own_file(folder, name);
      continue;
    }
    if (!is_temporary_name(text, BACKUP_PREFIX, "")) continue;
    if (remove_spent_backup(folder, name) == SpentBackup::Kept) {
      kept.push_back("早先中断的安装留下了备份，其中有原位置已不存在的文件，已保留: " +
                     platform::path_text(folder.path() / name));
    }
  }
  std::ranges::sort(kept);
  return kept;
}

}  // namespace kelo
