// Where the install steps create, rename, list and remove their files: a
// folder opened as platform::SafeFolder, every operation on a name relative
// to its handle (the installation's own folders), or only a folder's path,
// every operation by path (callers that have no opened folder, such as tools
// and the tests of single steps). Messages name place.at(name).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"

namespace kelo {

class InstallPlace {
 public:
  InstallPlace() = default;
  // The folder must outlive the place (and everything made from it).
  explicit InstallPlace(const platform::SafeFolder& folder) : safe_(&folder), path_(folder.path()) {}
  explicit InstallPlace(std::filesystem::path folder) : path_(std::move(folder)) {}
  // The folder a file path lies in, by path; name_of gives the file's name there.
  [[nodiscard]] static InstallPlace of(const std::filesystem::path& file) { return InstallPlace(file.parent_path()); }
  [[nodiscard]] static std::filesystem::path name_of(const std::filesystem::path& file) { return file.filename(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path at(const std::filesystem::path& name) const { return path_ / name; }
  // Whether operations go through an opened folder's handle.
  [[nodiscard]] bool by_handle() const { return safe_ != nullptr; }

  [[nodiscard]] platform::OsResult<platform::File> open(const std::filesystem::path& name,
                                                        platform::OpenMode mode) const;
  [[nodiscard]] platform::OsResult<platform::FileInfo> info(const std::filesystem::path& name) const;
  [[nodiscard]] platform::OsResult<bool> owned_by_current_user(const platform::File& open,
                                                               const std::filesystem::path& name) const;
  [[nodiscard]] platform::OsResult<bool> owned_by_current_user(const std::filesystem::path& name) const;
  // Renames within a place or between two places (both by handle, or else by path).
  [[nodiscard]] platform::OsResult<void> rename(const std::filesystem::path& from, const InstallPlace& into,
                                                const std::filesystem::path& to, bool replace) const;
  [[nodiscard]] platform::OsResult<bool> preserve(const std::filesystem::path& from, const InstallPlace& into,
                                                  const std::filesystem::path& to) const;
  [[nodiscard]] platform::OsResult<void> remove_file(const std::filesystem::path& name) const;
  [[nodiscard]] platform::OsResult<void> remove_tree(const std::filesystem::path& name) const;
  [[nodiscard]] platform::OsResult<void> make_private_folder(const std::filesystem::path& name) const;
  [[nodiscard]] platform::OsResult<std::vector<std::string>> list() const;
  // A folder inside this place, held open (by handle) when this place is;
  // the message of platform::FolderError when it cannot be opened.
  [[nodiscard]] std::expected<InstallPlace, std::string> child(const std::filesystem::path& name) const;

 private:
  const platform::SafeFolder* safe_ = nullptr;
  std::shared_ptr<const platform::SafeFolder> owned_;  // a child opened by this place
  std::filesystem::path path_;
};

}  // namespace kelo
