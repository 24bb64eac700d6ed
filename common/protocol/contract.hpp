// What launcher and account server say to each other: endpoint paths, form
// fields and payload members. Both sides use these names, so they cannot drift.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kelo::contract {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 65'536;

// Every API call is a POST with an application/x-www-form-urlencoded body,
// answered by a SignedEnvelope {"data": {...all strings...}, "sig": "<hex>"}.
inline constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";
inline constexpr std::string_view ENVELOPE_DATA = "data";
inline constexpr std::string_view ENVELOPE_SIG = "sig";

inline constexpr std::string_view PATH_HEALTH = "/api/health";
inline constexpr std::string_view PATH_LOGIN = "/api/login";
inline constexpr std::string_view PATH_REGISTER = "/api/register";
inline constexpr std::string_view PATH_DOWNLOAD_PREPARE = "/api/download-prepare";
// GET, query member `dl`; Range "bytes=<offset>-" gives 206.
inline constexpr std::string_view PATH_DOWNLOAD = "/api/download";
inline constexpr std::string_view QUERY_DOWNLOAD_TICKET = "dl";
// The current launcher for a platform: no login, answered like /api/health
// (signed, limited per source). A platform without a published launcher gets a
// signed refusal (refusals::NO_LAUNCHER).
inline constexpr std::string_view PATH_LAUNCHER = "/api/launcher";
// Launcher files are served without a ticket on the server's origin (scheme and
// host, without /authapi), below this prefix, with Range and ETag; the answer of
// PATH_LAUNCHER gives the whole path (MEMBER_PATH).
inline constexpr std::string_view LAUNCHER_FILES_PREFIX = "/files/launcher/";
inline constexpr std::string_view PLATFORM_WINDOWS = "windows-x86_64";
inline constexpr std::string_view PLATFORM_LINUX = "linux-x86_64";

// Form fields.
inline constexpr std::string_view FIELD_USERNAME = "username";
inline constexpr std::string_view FIELD_PASSWORD = "password";
inline constexpr std::string_view FIELD_TOKEN = "token";
inline constexpr std::string_view FIELD_VERSION = "version";
inline constexpr std::string_view FIELD_LAUNCHER = "launcher";
inline constexpr std::string_view FIELD_INSTALL_FP = "installFp";
inline constexpr std::string_view FIELD_PLATFORM = "platform";  // /api/launcher

// Payload members (all values are strings).
inline constexpr std::string_view MEMBER_OK = "ok";              // "true" when accepted
inline constexpr std::string_view MEMBER_MSG = "msg";            // refusal or confirmation text
inline constexpr std::string_view MEMBER_REASON = "reason";      // refusal text when msg is empty
inline constexpr std::string_view MEMBER_NAME = "name";          // /api/health
inline constexpr std::string_view MEMBER_VERSIONS = "versions";  // comma-separated
inline constexpr std::string_view MEMBER_TOKEN = "token";        // /api/login: 64 hex
inline constexpr std::string_view MEMBER_CHANNEL = "channel";    // "official"
inline constexpr std::string_view MEMBER_LAUNCHER = "launcher";
inline constexpr std::string_view MEMBER_INSTALL_FP = "installFp";
inline constexpr std::string_view MEMBER_DL = "dl";
inline constexpr std::string_view MEMBER_SHA256 = "sha256";
inline constexpr std::string_view MEMBER_SIZE = "size";  // decimal text
inline constexpr std::string_view MEMBER_FILENAME = "filename";
inline constexpr std::string_view MEMBER_DLL_DL = "dllDl";
inline constexpr std::string_view MEMBER_DLL_SHA256 = "dllSha256";
inline constexpr std::string_view MEMBER_DLL_SIZE = "dllSize";
inline constexpr std::string_view MEMBER_DLL_FILENAME = "dllFilename";
// /api/launcher: ok, version, filename, size, sha256 and path (on the origin).
inline constexpr std::string_view MEMBER_VERSION = "version";
inline constexpr std::string_view MEMBER_PATH = "path";

inline constexpr std::string_view CHANNEL_OFFICIAL = "official";
inline constexpr std::string_view PROTECTION_FILENAME = "keloguard.dll";

// Font files, served on the server's origin (scheme and host, without /authapi).
struct FontPath {
  std::string_view file;
  std::string_view server_path;
};
inline constexpr std::array<FontPath, 4> FONT_PATHS{{
    {"anthropic-serif-regular.ttf", "/files/fonts/anthropic-serif-v1/anthropic-serif-regular.ttf"},
    {"anthropic-serif-semibold.ttf", "/files/fonts/anthropic-serif-v1/anthropic-serif-semibold.ttf"},
    {"anthropic-serif-bold.ttf", "/files/fonts/anthropic-serif-v1/anthropic-serif-bold.ttf"},
    {"ib_zh.ttf", "/files/ib_zh.ttf"},
}};

}  // namespace kelo::contract
