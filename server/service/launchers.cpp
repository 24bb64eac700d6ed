#include "service/launchers.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>

#include "core/limits.hpp"
#include "core/sha256.hpp"
#include "core/version.hpp"
#include "net/net.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/contract.hpp"
#include "protocol/version.hpp"
#include "service/file_cache.hpp"
#include "service/files.hpp"
#include "service/releases.hpp"

namespace kelo::server {
namespace {

namespace c = contract;

// How long a build has to answer --version.
constexpr std::chrono::seconds VERSION_RUN_DEADLINE{10};

std::string file_name_in_data_dir(const std::string& sha256) { return "launchers/" + sha256; }

// The launcher published for `platform` as `version`; 1.2 names the one
// published as 1.2.0 too.
std::vector<Launcher>::const_iterator find_published(const std::vector<Launcher>& all, const std::string& platform,
                                                     const std::string& version) {
  return std::ranges::find_if(all, [&](const Launcher& l) {
    return l.platform == platform &&
           (l.version == version || compare_release_numbers(l.version, version) == std::strong_ordering::equal);
  });
}

// Copies the file into a staging folder of launchers/ held by a lock (as
// `release add` does), so that a stopped addition leaves nothing a later one
// mistakes for a published file, and hands the copy to `use` (which checks
// it and publishes it). The copy goes with the folder afterwards.
using UseCopy = std::function<std::expected<void, std::string>(const std::filesystem::path&, const FileDigest&)>;
std::expected<void, std::string> with_staged_copy(const DataDir& dir, const std::filesystem::path& from,
                                                  const UseCopy& use) {
  const auto folder = dir.launchers();
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected("cannot create " + platform::path_text(folder) + ": " + made.error().text);
  }
  (void)remove_stale_additions_in(folder);
  auto suffix = random_hex(6);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string staging_name = std::string(STAGING_PREFIX) + *suffix;
  const auto lock_path = folder / (staging_name + std::string(STAGING_LOCK_SUFFIX));
  auto lock = platform::File::open(lock_path, platform::OpenMode::CreateNew);
  if (!lock) return std::unexpected("cannot create " + platform::path_text(lock_path) + ": " + lock.error().text);
  if (auto locked = lock->try_lock_exclusive(); !locked) {
    return std::unexpected("cannot lock " + platform::path_text(lock_path) + ": " + locked.error().text);
  }
  const auto staging = folder / staging_name;
  struct Unstage {
    platform::File& file;
    std::filesystem::path lock_path;
    std::filesystem::path staging;
    ~Unstage() {
      (void)platform::remove_tree(staging);
      (void)platform::remove_file(lock_path);
      file.close();
    }
  } unstage{*lock, lock_path, staging};
  if (auto made = platform::create_directory(staging); !made) {
    return std::unexpected("cannot create " + platform::path_text(staging) + ": " + made.error().text);
  }
  const auto copy = staging / "file";
  auto digest = copy_and_hash(from, copy);
  if (!digest) return std::unexpected(digest.error());
  return use(copy, *digest);
}

// Moves a staged copy to launchers/<sha256>. Named by its digest: a file
// already there holds the same bytes, and a rename over it leaves a reader of
// the old one undisturbed.
std::expected<void, std::string> publish_in_data_dir(const DataDir& dir, const std::filesystem::path& copy,
                                                     const FileDigest& digest) {
  const auto target = dir.root / file_name_in_data_dir(digest.sha256);
  if (auto moved = platform::rename_replace(copy, target); !moved) {
    return std::unexpected("cannot create " + platform::path_text(target) + ": " + moved.error().text);
  }
  return {};
}

// The version a Linux build prints for --version ("kelo 1.2.6"), when it runs
// here; nothing when it cannot be run or says something else.
std::optional<std::string> version_from_run(const std::filesystem::path& copy) {
  if (platform::program_system() != platform::ProgramSystem::Linux) return std::nullopt;
  {
    // Only a program file of the system's own format is run: never a script
    // (an interpreter would run it) or anything else.
    auto file = platform::File::open_regular(copy, platform::OpenMode::Read);
    if (!file) return std::nullopt;
    std::array<std::uint8_t, 4> magic{};
    auto n = file->read(magic);
    if (!n || *n != magic.size() || magic != std::array<std::uint8_t, 4>{0x7f, 'E', 'L', 'F'}) return std::nullopt;
    if (!file->make_runnable()) return std::nullopt;
  }
  auto ran = platform::run_program_file_confined(copy, {"--version"}, VERSION_RUN_DEADLINE, 4096);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  std::string_view out = ran->out;
  if (out.ends_with("\n")) out.remove_suffix(1);
  if (out.ends_with("\r")) out.remove_suffix(1);
  if (!out.starts_with("kelo ")) return std::nullopt;
  out.remove_prefix(5);
  if (!is_valid_launcher_version(out)) return std::nullopt;
  return std::string(out);
}

// Removes launchers/<sha256> unless a launcher still names it.
std::expected<void, std::string> remove_unnamed_file(const DataDir& dir, Storage& storage, const std::string& sha256) {
  // Two launchers with identical bytes share one file, so the records decide whether it may go.
  // Callers come here after their own record was removed or refused; a record still listed would
  // keep the file.
  auto all = storage.list_launchers();
  if (!all) return std::unexpected(all.error());
  if (std::ranges::any_of(*all, [&](const Launcher& l) { return l.sha256 == sha256; })) return {};
  const auto path = dir.root / file_name_in_data_dir(sha256);
  // A file that is already missing counts as removed.
  if (auto gone = platform::remove_file(path); !gone && !gone.error().not_found) {
    return std::unexpected("cannot remove " + platform::path_text(path) + ": " + gone.error().text);
  }
  return {};
}

}  // namespace

// An empty result means the platform is unknown; add_launcher relies on that to refuse the
// request.
std::string_view launcher_filename(std::string_view platform) {
  if (platform == c::PLATFORM_WINDOWS) return "kelo.exe";
  if (platform == c::PLATFORM_LINUX) return "kelo";
  return {};
}

bool is_valid_launcher_version(std::string_view version) {
  return version.size() <= 32 && parse_release_number(version).has_value();
}

std::optional<Launcher> newest_launcher(const std::vector<Launcher>& launchers, std::string_view platform) {
  std::optional<Launcher> newest;
  for (const Launcher& l : launchers) {
    // Versions that do not parse are skipped, so the comparison below sees only valid ones. Of two
    // equal numbers, such as 1.2 and 1.2.0, the one listed first stays.
    if (l.platform != platform || !is_valid_launcher_version(l.version)) continue;
    if (!newest || compare_release_numbers(l.version, newest->version) == std::strong_ordering::greater) newest = l;
  }
  return newest;
}

std::string rollout_key_from(const Ed25519KeyPair& signing_key) {
  Sha256 hash;
  hash.update(std::string_view("kelo launcher rollout\n"));
  hash.update(std::span<const std::uint8_t>(signing_key.secret_key.data(), 32));
  const Digest digest = hash.finish();
  return std::string(digest.begin(), digest.end());
}

int rollout_bucket(std::string_view rollout_key, const Launcher& launcher, std::string_view address) {
  std::string network(address);
  if (auto ip = platform::parse_ip(address)) {
    constexpr std::array<std::uint8_t, 12> MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip->v6 && std::equal(MAPPED.begin(), MAPPED.end(), ip->bytes.begin())) {
      platform::IpAddress v4;
      std::copy_n(ip->bytes.begin() + 12, 4, v4.bytes.begin());
      ip = v4;
    }
    if (ip->v6) {
      std::fill(ip->bytes.begin() + 8, ip->bytes.end(), std::uint8_t{0});
      network = "v6 " + std::string(reinterpret_cast<const char*>(ip->bytes.data()), 8);
    } else {
      network = "v4 " + std::string(reinterpret_cast<const char*>(ip->bytes.data()), 3);
    }
  }
  const std::string message = launcher.sha256 + "\n" + network;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  static constexpr unsigned char NO_KEY = 0;  // a node without a key still decides the same way every time
  const void* key = rollout_key.empty() ? static_cast<const void*>(&NO_KEY) : rollout_key.data();
  if (::HMAC(EVP_sha256(), key, static_cast<int>(rollout_key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length) == nullptr) {
    return 99;  // reached by nothing but a full rollout
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | mac[i];
  return static_cast<int>(value % 100);
}

std::optional<Launcher> offered_launcher(const std::vector<Launcher>& launchers, std::string_view platform,
                                         std::string_view rollout_key, std::string_view address) {
  std::optional<Launcher> offered;
  for (const Launcher& l : launchers) {
    if (l.platform != platform || !is_valid_launcher_version(l.version)) continue;
    if (offered && compare_release_numbers(l.version, offered->version) != std::strong_ordering::greater) continue;
    if (l.rollout >= 100 || (l.rollout > 0 && rollout_bucket(rollout_key, l, address) < l.rollout)) offered = l;
  }
  return offered;
}

std::optional<int> parse_rollout_percent(std::string_view text) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.size() > 3 || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 100) {
    return std::nullopt;
  }
  return value;
}

std::expected<bool, std::string> set_launcher_rollout(Storage& storage, const std::string& platform,
                                                      const std::string& version, int percent) {
  auto all = storage.list_launchers();
  if (!all) return std::unexpected(all.error());
  const auto found = find_published(*all, platform, version);
  if (found == all->end()) return false;
  return storage.set_launcher_rollout(platform, found->version, percent);
}

std::expected<std::vector<std::string>, std::string> launcher_version_markers(const std::filesystem::path& file) {
  auto opened = platform::File::open_regular(file, platform::OpenMode::Read);
  if (!opened) return std::unexpected("cannot read " + platform::path_text(file) + ": " + opened.error().text);
  constexpr std::string_view PREFIX = LAUNCHER_VERSION_MARKER;
  constexpr std::size_t MAX_VERSION = 32;
  // A marker and its NUL fit in this many bytes; a tail this long is kept
  // between reads, so a marker cut by a read is found in the next round.
  constexpr std::size_t SPAN = PREFIX.size() + MAX_VERSION + 1;
  std::vector<std::string> found;
  std::string window;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (bool end = false; !end;) {
    auto n = opened->read(buffer);
    if (!n) return std::unexpected("cannot read " + platform::path_text(file) + ": " + n.error().text);
    end = *n == 0;
    window.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // Markers that start before `settled` lie wholly in the window (or the
    // file ends before they could).
    const std::size_t settled = end ? window.size() : window.size() - std::min(window.size(), SPAN - 1);
    for (std::size_t at = window.find(PREFIX); at != std::string::npos && at < settled;
         at = window.find(PREFIX, at + 1)) {
      const std::size_t begin = at + PREFIX.size();
      const std::size_t nul = window.find('\0', begin);
      if (nul == std::string::npos || nul - begin > MAX_VERSION) continue;
      std::string version = window.substr(begin, nul - begin);
      if (is_valid_launcher_version(version) && std::ranges::find(found, version) == found.end()) {
        found.push_back(std::move(version));
      }
    }
    window.erase(0, settled);
  }
  return found;
}

std::expected<std::string, std::string> launcher_build_version(const std::filesystem::path& file,
                                                               std::string_view platform) {
  if (platform == c::PLATFORM_LINUX) {
    if (auto ran = version_from_run(file)) return *ran;
  }
  auto markers = launcher_version_markers(file);
  if (!markers) return std::unexpected(markers.error());
  if (markers->empty()) {
    return std::unexpected(std::string("cannot tell which launcher version the file is: ") +
                           (platform == c::PLATFORM_LINUX ? "it does not answer --version here and " : "") +
                           "it carries no version marker (is it a kelo build?)");
  }
  if (markers->size() > 1) {
    std::string all;
    for (const auto& v : *markers) all += (all.empty() ? "" : ", ") + v;
    return std::unexpected("the file carries the markers of several launcher versions (" + all + ")");
  }
  return markers->front();
}

std::string launcher_path(const Launcher& launcher) {
  return std::string(c::LAUNCHER_FILES_PREFIX) + launcher.sha256 + "/" + launcher.filename;
}

// Gives a launcher the shape that FileCache::local_file takes.
ReleaseFile launcher_as_file(const Launcher& launcher) {
  return ReleaseFile{FileKind::Client, launcher.filename, launcher.stored_path,
                     launcher.size,    launcher.sha256,   launcher.added_at};
}

std::expected<Launcher, std::string> add_launcher(const DataDir& dir, Storage& storage, const NewLauncher& request,
                                                  std::int64_t now) {
  const std::string_view filename = launcher_filename(request.platform);
  if (filename.empty()) {
    return std::unexpected("platform \"" + request.platform + "\" is not one launchers ask for: " +
                           std::string(c::PLATFORM_WINDOWS) + " or " + std::string(c::PLATFORM_LINUX));
  }
  if (!is_valid_launcher_version(request.version)) {
    return std::unexpected("version \"" + request.version +
                           "\" is not a release number: 1 to 8 groups of digits separated by dots, such as 1.2.6");
  }
  auto existing = storage.list_launchers();
  if (!existing) return std::unexpected(existing.error());
  for (const Launcher& l : *existing) {
    if (l.platform == request.platform &&
        compare_release_numbers(l.version, request.version) == std::strong_ordering::equal) {
      return std::unexpected("launcher " + l.version + " for " + l.platform + " is published already");
    }
  }
  auto info = platform::file_info_no_follow(request.file);
  if (!info) return std::unexpected("cannot read " + platform::path_text(request.file) + ": " + info.error().text);
  if (info->kind != platform::FileKind::Regular) {
    return std::unexpected(platform::path_text(request.file) + " is not a regular file");
  }
  if (!is_valid_file_size(info->size)) {
    return std::unexpected(platform::path_text(request.file) + " must hold 1 byte to 512 MiB");
  }

  if (request.rollout < 0 || request.rollout > 100) {
    return std::unexpected("a rollout is a share of players from 0 to 100 %");
  }
  Launcher launcher{request.platform, request.version, std::string(filename), "", 0, "", now, request.rollout};
  // The version is read from the copy that is published, never from the
  // operator's file, which may change meanwhile.
  auto published = with_staged_copy(
      dir, request.file,
      [&](const std::filesystem::path& copy, const FileDigest& digest) -> std::expected<void, std::string> {
        auto version = launcher_build_version(copy, request.platform);
        if (!version) return std::unexpected(platform::path_text(request.file) + ": " + version.error());
        if (*version != request.version) {
          return std::unexpected(platform::path_text(request.file) + " is launcher " + *version + ", not " +
                                 request.version + ": publish it with --version " + *version);
        }
        launcher.size = digest.size;
        launcher.sha256 = digest.sha256;
        if (storage.keeps_file_contents()) {
          auto stored = store_file_contents(storage, copy, BlobKind::Release, now);
          if (!stored) return std::unexpected(stored.error());
          return {};
        }
        launcher.stored_path = file_name_in_data_dir(digest.sha256);
        return publish_in_data_dir(dir, copy, digest);
      });
  if (!published) return std::unexpected(published.error());
  auto added = storage.add_launcher(launcher);
  if (!added || !*added) {
    if (!storage.keeps_file_contents()) (void)remove_unnamed_file(dir, storage, launcher.sha256);
    if (!added) return std::unexpected(added.error());
    return std::unexpected("launcher " + request.version + " for " + request.platform + " is published already");
  }
  return launcher;
}

std::expected<bool, std::string> remove_launcher(const DataDir& dir, Storage& storage, const std::string& platform,
                                                 const std::string& version) {
  auto all = storage.list_launchers();
  if (!all) return std::unexpected(all.error());
  const auto found = find_published(*all, platform, version);
  if (found == all->end()) return false;
  const std::string sha256 = found->sha256;
  auto removed = storage.remove_launcher(platform, found->version);
  if (!removed) return std::unexpected(removed.error());
  if (*removed && !storage.keeps_file_contents()) {
    if (auto gone = remove_unnamed_file(dir, storage, sha256); !gone) {
      return std::unexpected("the launcher is withdrawn, but " + gone.error());
    }
  }
  return *removed;
}

}  // namespace kelo::server
