// Staged files and random names, always made new (never opened under a name
// found on disk) through the folder's handle.
#include "install/staged_file.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "core/try.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kelo {
namespace fs = std::filesystem;

// A moved-from path has no guaranteed value, so the name is cleared explicitly. The empty name
// keeps the old object's destructor from deleting the file that now belongs to this one.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(other.folder_),
      name_(std::move(other.name_)),
      persisted_(other.persisted_) {
  other.name_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted first, unless it was persisted. The self-assignment test
    // matters because this would otherwise delete the object's own file.
    discard();
    file_ = std::move(other.file_);
    folder_ = other.folder_;
    name_ = std::move(other.name_);
    persisted_ = other.persisted_;
    other.name_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

// Folder and name stay set, so folder() still works afterwards; the transaction's rollback relies
// on that.
void StagedFile::persist() {
  file_.close();
  persisted_ = true;
}

// Clearing the name makes a second call harmless. A default-constructed object has no folder and
// removes nothing.
void StagedFile::discard() {
  file_.close();
  if (!persisted_ && folder_ != nullptr && !name_.empty()) (void)folder_->remove_file(name_);
  name_.clear();
}

std::string draw_random_name_part(bool reseed) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto seed = [] {
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t value = 0;
    if (platform::system_random(bytes)) {
      // Eight bytes fill the 64-bit seed, first byte highest: 01 then 02 gives 0x0102 after two
      // rounds.
      for (auto b : bytes) value = (value << 8) | b;
    } else {
      value = std::random_device{}();
    }
    return value;
  };
  // Each thread has its own generator, so drawing needs no lock.
  thread_local std::mt19937_64 generator(seed());
  if (reseed) generator.seed(seed());
  // Both bounds are inclusive, hence 0 to 61 for the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(6, ' ');
  for (auto& c : out) c = alphabet[pick(generator)];
  return out;
}

namespace {

std::string quoted(const fs::path& path) { return "\"" + platform::path_text(path) + "\""; }

// Must accept every character of the alphabet in draw_random_name_part, or leftovers would go
// unrecognised.
bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<fs::path, std::string> create_unique_name(const platform::SafeFolder& folder, std::string_view prefix,
                                                        std::string_view suffix, const NameCreate& create,
                                                        const NameDraw& draw) {
  std::uint32_t collisions = 0;
  for (std::uint32_t attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    std::string text(prefix);
    // True for one draw only, the fourth; a further collision moves the count past 3.
    text += draw(collisions == 3);
    text += suffix;
    fs::path name = platform::path_from_text(text);
    auto made = create(name);
    if (made) return name;
    // Only a name already taken is worth another draw; any other error ends the loop at once.
    if (!made.error().already_exists) {
      return std::unexpected(made.error().text + " at path " + quoted(folder.path() / name));
    }
    ++collisions;
  }
  return std::unexpected("too many temporary files exist at path " + quoted(folder.path()));
}

std::expected<StagedFile, std::string> create_staged_file(const platform::SafeFolder& folder, std::string_view prefix,
                                                          std::string_view suffix) {
  platform::File file;
  auto name = create_unique_name(folder, prefix, suffix, [&](const fs::path& candidate) -> platform::OsResult<void> {
    file = KELO_TRY(folder.open_file(candidate, platform::OpenMode::CreateNew));
    return {};
  });
  if (!name) return std::unexpected(name.error());
  return StagedFile(std::move(file), folder, std::move(*name));
}

bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The exact length keeps prefix and suffix from overlapping and the substr below in range.
  // BACKUP_PREFIX has 20 characters, so with an empty suffix only names of 26 pass.
  if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix.size(), 6), is_name_char);
}

}  // namespace kelo
