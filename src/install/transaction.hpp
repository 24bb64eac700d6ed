// The install transaction: the install-folder lock, the target-path check, the
// scan for earlier client jars and the move of a staged file onto its target
// with a backup that is restored on failure (or kept when it cannot be).
// The installation hands each step its folders opened as platform::SafeFolder,
// and every step then works on names relative to their handles; the forms
// taking paths remain for callers without an opened folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/place.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"

namespace kelo {

// Starts the message of a failure on this machine (a folder, a lock, a file),
// so that the window's keyword tags (meant for the server's answers) leave it
// alone: a local lock failure is not a rate limit.
inline constexpr std::string_view LOCAL_FAILURE_TAG = "[错误] ";
// Whether a message of the install, transaction or fonts steps is a failure
// on this machine (tagged, or one of the folder, lock and file messages).
[[nodiscard]] bool is_local_failure(std::string_view message);

inline constexpr std::string_view INSTALL_LOCK_NAME = ".brackenloft-install.lock";
inline constexpr std::string_view BACKUP_PREFIX = ".brackenloft-backup-";
inline constexpr std::string_view FONT_DOWNLOAD_PREFIX = ".brackenloft-download-";
inline constexpr std::string_view FONT_DOWNLOAD_SUFFIX = ".part";
inline constexpr std::uint32_t TEMPORARY_NAME_ATTEMPTS = 65'536;

// Owning an InstallLock means owning the folder for installation. The lock is
// exclusive across processes and against a second handle in this process, and
// is released when the lock is destroyed. The lock file stays on disk.
class InstallLock {
 public:
  explicit InstallLock(platform::File file) : file_(std::move(file)) {}
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() = default;

 private:
  platform::File file_;
};

// Creates the folder when missing and locks it without waiting.
[[nodiscard]] std::expected<InstallLock, std::string> acquire_install_lock(const std::filesystem::path& folder);
// The same in an opened folder: the lock file is opened through its handle.
[[nodiscard]] std::expected<InstallLock, std::string> acquire_install_lock(const platform::SafeFolder& folder);
// The same, waiting up to `limit` while another holder has the lock (for a
// folder that several installations share, such as the game folder); then the
// lock message.
[[nodiscard]] std::expected<InstallLock, std::string> acquire_install_lock_waiting(const platform::SafeFolder& folder,
                                                                                   std::chrono::milliseconds limit);

// Whether a regular file exists at the path (links are not followed); a
// directory, a link, a pipe or a device is refused.
[[nodiscard]] std::expected<bool, std::string> check_install_path(const std::filesystem::path& path);
// The same for a name in an opened folder (the message names its path).
[[nodiscard]] std::expected<bool, std::string> check_install_path(const platform::SafeFolder& folder,
                                                                  const std::filesystem::path& name);

// Earlier client jars in the mods folder that a jar named new_name replaces,
// sorted by path. The target itself (new_name, or on a folder that ignores
// case a name that differs only in case and is the same file) is not listed.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> find_replaced_client_jars(
    const std::filesystem::path& mods, std::string_view new_name);
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> find_replaced_client_jars(
    const platform::SafeFolder& mods, std::string_view new_name);

// A new file beside its final place, held open, that deletes itself when
// released unless it was persisted (moved into place). Move-only.
class StagedFile {
 public:
  StagedFile() = default;
  // path must be absolute.
  StagedFile(platform::File file, std::filesystem::path path)
      : file_(std::move(file)), place_(InstallPlace::of(path)), name_(path.filename()), path_(std::move(path)) {}
  // The file `name` in `place` (for a place by handle, an opened folder).
  StagedFile(platform::File file, InstallPlace place, std::filesystem::path name)
      : file_(std::move(file)), place_(std::move(place)), name_(std::move(name)), path_(place_.at(name_)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const InstallPlace& place() const { return place_; }
  [[nodiscard]] const std::filesystem::path& name() const { return name_; }
  [[nodiscard]] platform::File& file() { return file_; }
  // The file now lives on under another name: close it and never delete it.
  void persist();

 private:
  void discard();
  platform::File file_;
  InstallPlace place_;
  std::filesystem::path name_;
  std::filesystem::path path_;
  bool persisted_ = false;
};

// One file of an install transaction: the staged file, the target it is
// moved onto (the staged file lies in the target's folder, so this is a
// rename), and earlier files in that folder it replaces. When the staged file
// lies in an opened folder, every step is made through that folder's handle
// (the backup folder too, opened inside it) on the last component of the
// target and the replaced paths, which then only name the files in messages.
struct StagedInstall {
  StagedFile staged;
  std::filesystem::path target;
  std::vector<std::filesystem::path> replaced;
};

// Puts every file in place or none: first each existing target is kept in a
// backup folder of its own folder (nothing has changed if that fails), then
// the staged files are moved onto their targets in order and the replaced
// files into the backups, which are removed at the end. When any move fails,
// everything moved so far is put back; when that fails too, the backup
// folders are kept and the first is named in the message. The staged files
// are consumed in every case. Before anything is made, backup folders of
// earlier runs that hold nothing to restore (see remove_stale_leftovers) are
// removed from those folders, while the files they name are still in place.
// A target that another program holds so that it cannot be replaced (the
// running game, on Windows) is refused, after a wait of a few seconds, with
// "请关闭游戏后重试" and its path, before any backup of it exists.
[[nodiscard]] std::expected<void, std::string> install_staged_files(std::vector<StagedInstall> files);

// The same for a single file.
[[nodiscard]] std::expected<void, std::string> install_staged_file(StagedFile staged,
                                                                   const std::filesystem::path& target,
                                                                   const std::vector<std::filesystem::path>& replaced);

// ---- Temporary names --------------------------------------------------------

// Draws the 6 characters of a temporary name ([A-Za-z0-9]); `reseed` is true
// after the third collision.
using NameDraw = std::function<std::string(bool reseed)>;
[[nodiscard]] std::string draw_random_name_part(bool reseed);

// Makes one entry at the path; already_exists marks a collision.
using EntryCreate = std::function<platform::OsResult<void>(const std::filesystem::path&)>;

// Creates a new entry named prefix + 6 random characters + suffix in the folder
// (a relative folder is taken from the current directory), drawing a new name on
// each collision, up to 65,536 attempts. Returns the absolute path, or the error
// text: the system's text + " at path \"<path>\"" (the folder when every attempt
// collided, with the text "too many temporary files exist"), or the system's
// text alone when the current directory cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_unique_entry(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix, const EntryCreate& create,
    const NameDraw& draw = draw_random_name_part);

// A new randomly named file in the folder, open for reading and writing, as a
// staged file (e.g. ".brackenloft-download-XXXXXX.part"). Error text as above.
[[nodiscard]] std::expected<StagedFile, std::string> create_staged_file(const std::filesystem::path& folder,
                                                                        std::string_view prefix,
                                                                        std::string_view suffix);
[[nodiscard]] std::expected<StagedFile, std::string> create_staged_file(const platform::SafeFolder& folder,
                                                                        std::string_view prefix,
                                                                        std::string_view suffix);

// create_unique_entry on a place: `create` gets the name; returns the name.
using NameCreate = std::function<platform::OsResult<void>(const std::filesystem::path&)>;
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_unique_name(
    const InstallPlace& place, std::string_view prefix, std::string_view suffix, const NameCreate& create,
    const NameDraw& draw = draw_random_name_part);

// ---- Leftovers of killed runs ------------------------------------------------

// Removes what killed runs left in the folder: font download files, resume
// record temporaries, and backup folders whose files all still exist under
// their original names. Only this user's own entries are touched. Called under
// the folder's lock after an installation into it succeeded. Returns one
// message per backup folder kept because a file in it exists nowhere else.
[[nodiscard]] std::vector<std::string> remove_stale_leftovers(const std::filesystem::path& folder);
[[nodiscard]] std::vector<std::string> remove_stale_leftovers(const platform::SafeFolder& folder);

}  // namespace kelo
