// Client installation into an opened place: ask the server for a download
// ticket bound to this launcher and this mods folder, check it, then under the
// install locks of the mods folder and the game folder download and verify the client jar and (when
// the installed one is not current) the protection component beside the mods
// folder, put both in place in one transaction and re-verify them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "core/progress.hpp"
#include "install/place.hpp"
#include "install/staged_file.hpp"
#include "platform/folder.hpp"

namespace kelo {

// The game's default mods folder as text: .minecraft/mods in the user's data
// folder (HOME here, %APPDATA% on Windows), or the relative .minecraft/mods
// when there is none.
[[nodiscard]] std::string default_mods_folder();

// The verified answer of the download-ticket request, member by member.
struct DownloadTicket {
  std::string channel;
  std::string launcher;
  std::string install_fp;
  std::string dl;
  std::string sha256;
  std::uint64_t size = 0;
  std::string filename;
  std::string dll_dl;
  std::string dll_sha256;
  std::uint64_t dll_size = 0;
  std::string dll_filename;
};

[[nodiscard]] DownloadTicket read_download_ticket(const Payload& payload);

// A size member: decimal digits with an optional leading "+" that fit in 64
// bits; 0 for anything else.
[[nodiscard]] std::uint64_t read_ticket_size(std::string_view text);

// installFp: SHA-256 (lower-case hex) of the UTF-8 text of the folder's
// canonical absolute path, or of the path as given when it cannot be resolved;
// empty when that text is empty.
[[nodiscard]] std::string install_fingerprint(const std::filesystem::path& mods);

[[nodiscard]] std::expected<void, std::string> check_client_filename(std::string_view name);
[[nodiscard]] std::expected<void, std::string> check_size_and_digest(std::uint64_t size, std::string_view digest);
[[nodiscard]] std::expected<void, std::string> check_ticket(std::string_view label, std::string_view ticket);

// Hashes the installed file `name` in the folder by streaming, through its
// handle; a mismatch deletes it.
[[nodiscard]] std::expected<void, std::string> reverify_installed_file(const platform::SafeFolder& folder,
                                                                       const std::filesystem::path& name,
                                                                       std::string_view sha256);

// Downloads and verifies keloguard.dll in the opened game folder, for the
// install transaction to put in place; nullopt when the installed one already
// has the digest. The caller holds the install lock of the game folder and
// has checked the name (PlaceLocks::check_targets).
[[nodiscard]] std::expected<std::optional<StagedFile>, Failure> prepare_protection_component(
    ApiClient& client, std::string_view dll_dl, std::string_view dll_sha256, std::uint64_t dll_size,
    const platform::SafeFolder& game, const ProgressSink& progress);

// Installs the client jar of `version` into the place's mods folder and
// returns its path.
[[nodiscard]] std::expected<std::filesystem::path, Failure> install_client(ApiClient& client, std::string_view token,
                                                                           std::string_view version,
                                                                           const InstallPlace& place,
                                                                           const ProgressSink& progress);
// The same on the process-wide client.
[[nodiscard]] std::expected<std::filesystem::path, Failure> install_client(std::string_view token,
                                                                           std::string_view version,
                                                                           const InstallPlace& place,
                                                                           const ProgressSink& progress);

}  // namespace kelo
