// The two forms of an install place: by handle through platform::SafeFolder,
// by path through the free functions of the platform layer.
#include "install/place.hpp"

#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;
using platform::OsResult;

// Carries out each file operation in one of two ways, chosen by whether safe_ is set: relative to
// an opened folder's handle, or on the path that at(name) builds. Callers pass a bare name either
// way and get the same result types, so the install steps need not know which form they hold.
// Operations between two places use handles only when both places have one. The functions keep no
// state of their own between calls.
OsResult<platform::File> InstallPlace::open(const fs::path& name, platform::OpenMode mode) const {
  if (safe_ != nullptr) return safe_->open_file(name, mode);
  return platform::File::open_regular(at(name), mode);
}

OsResult<platform::FileInfo> InstallPlace::info(const fs::path& name) const {
  if (safe_ != nullptr) return safe_->info(name);
  return platform::file_info_no_follow(at(name));
}

OsResult<bool> InstallPlace::owned_by_current_user(const platform::File& open, const fs::path& name) const {
  if (safe_ != nullptr) return safe_->owned_by_current_user(open, name);
  return platform::owned_by_current_user(open, at(name));
}

OsResult<bool> InstallPlace::owned_by_current_user(const fs::path& name) const {
  if (safe_ != nullptr) return safe_->owned_by_current_user(name);
  return platform::owned_by_current_user(at(name));
}

// With a handle on one side only, both sides go by path. Without replace, the form that refuses an
// existing target is used.
OsResult<void> InstallPlace::rename(const fs::path& from, const InstallPlace& into, const fs::path& to,
                                    bool replace) const {
  if (safe_ != nullptr && into.safe_ != nullptr) return safe_->rename(from, *into.safe_, to, replace);
  return replace ? platform::rename_replace(at(from), into.at(to)) : platform::rename_no_replace(at(from), into.at(to));
}

OsResult<bool> InstallPlace::preserve(const fs::path& from, const InstallPlace& into, const fs::path& to) const {
  if (safe_ != nullptr && into.safe_ != nullptr) return safe_->preserve(from, *into.safe_, to);
  return platform::preserve_file(at(from), into.at(to));
}

OsResult<void> InstallPlace::remove_file(const fs::path& name) const {
  if (safe_ != nullptr) return safe_->remove_file(name);
  return platform::remove_file(at(name));
}

OsResult<void> InstallPlace::remove_tree(const fs::path& name) const {
  if (safe_ != nullptr) return safe_->remove_tree(name);
  return platform::remove_tree(at(name));
}

OsResult<void> InstallPlace::make_private_folder(const fs::path& name) const {
  if (safe_ != nullptr) return safe_->make_private_folder(name);
  return platform::create_private_directory(at(name));
}

OsResult<std::vector<std::string>> InstallPlace::list() const {
  if (safe_ != nullptr) return safe_->list();
  return platform::list_directory(path_);
}

// By path nothing is opened or checked here, so a missing folder shows up only at the first
// operation. By handle the opened folder is owned by the returned place.
std::expected<InstallPlace, std::string> InstallPlace::child(const fs::path& name) const {
  if (safe_ == nullptr) return InstallPlace(at(name));
  auto opened = safe_->open_child(name);
  if (!opened) return std::unexpected(opened.error().text);
  InstallPlace place;
  // Shared ownership lets copies of the child use one open folder, which closes when the last copy
  // goes. safe_ points into it, so owned_ must be set with it.
  auto owned = std::make_shared<const platform::SafeFolder>(std::move(*opened));
  place.safe_ = owned.get();
  place.path_ = owned->path();
  place.owned_ = std::move(owned);
  return place;
}

}  // namespace kelo
