// A new file beside its final place, made under a fresh random name in an
// opened folder and deleted when released unless it was moved into place;
// and the random names themselves (download files, backup folders, resume
// record temporaries).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"

namespace kelo {

inline constexpr std::string_view BACKUP_PREFIX = ".brackenloft-backup-";
inline constexpr std::string_view FONT_DOWNLOAD_PREFIX = ".brackenloft-download-";
inline constexpr std::string_view FONT_DOWNLOAD_SUFFIX = ".part";
inline constexpr std::uint32_t TEMPORARY_NAME_ATTEMPTS = 65'536;

// The file `name` in an opened folder, held open. Move-only; the folder must
// outlive it.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(platform::File file, const platform::SafeFolder& folder, std::filesystem::path name)
      : file_(std::move(file)), folder_(&folder), name_(std::move(name)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  [[nodiscard]] const platform::SafeFolder& folder() const { return *folder_; }
  [[nodiscard]] const std::filesystem::path& name() const { return name_; }
  // The folder's path joined with the name, for messages.
  [[nodiscard]] std::filesystem::path path() const { return folder_ == nullptr ? name_ : folder_->path() / name_; }
  [[nodiscard]] platform::File& file() { return file_; }
  // The file now lives on under another name: close it and never delete it.
  void persist();

 private:
  void discard();
  platform::File file_;
  const platform::SafeFolder* folder_ = nullptr;
  std::filesystem::path name_;
  bool persisted_ = false;
};

// Draws the 6 characters of a temporary name ([A-Za-z0-9]); `reseed` is true
// after the third collision.
using NameDraw = std::function<std::string(bool reseed)>;
[[nodiscard]] std::string draw_random_name_part(bool reseed);

// Makes one entry under the name given; already_exists marks a collision.
using NameCreate = std::function<platform::OsResult<void>(const std::filesystem::path&)>;

// Creates a new entry named prefix + 6 random characters + suffix in the
// folder through `create`, drawing a new name on each collision, up to
// 65,536 attempts. Returns the name, or the error text: the system's text +
// " at path \"<path>\"" (the folder when every attempt collided, with the
// text "too many temporary files exist").
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_unique_name(
    const platform::SafeFolder& folder, std::string_view prefix, std::string_view suffix, const NameCreate& create,
    const NameDraw& draw = draw_random_name_part);

// A new randomly named file in the folder, open for reading and writing, as a
// staged file (e.g. ".brackenloft-download-XXXXXX.part"). Error text as above.
[[nodiscard]] std::expected<StagedFile, std::string> create_staged_file(const platform::SafeFolder& folder,
                                                                        std::string_view prefix,
                                                                        std::string_view suffix);

// Whether `name` is prefix + 6 letters or digits + suffix.
[[nodiscard]] bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix);

}  // namespace kelo
