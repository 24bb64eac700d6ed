// The build this kelo-server is: the project's version, set by CMake, and how
// a node names itself in every answer's Server header, "kelo-server/1.2.5
// (sqlite schema 4)": the program's version and the storage schema it keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#ifndef KELO_SERVER_VERSION
#error "KELO_SERVER_VERSION comes from the build (server/CMakeLists.txt)"
#endif

namespace kelo::server {

inline constexpr std::string_view SERVER_VERSION = KELO_SERVER_VERSION;
inline constexpr std::string_view SERVER_PRODUCT = "kelo-server";

// The Server header's value for a node of this build on `storage` ("sqlite",
// "postgresql") at schema version `schema`.
[[nodiscard]] inline std::string server_header(std::string_view storage, int schema) {
  return std::string(SERVER_PRODUCT) + "/" + std::string(SERVER_VERSION) + " (" + std::string(storage) + " schema " +
         std::to_string(schema) + ")";
}

// What a Server header of a kelo-server says; nothing for any other server's.
struct ServerSoftware {
  std::string version;
  std::string schema;  // "sqlite 4"; empty when the header names none
};
[[nodiscard]] inline std::optional<ServerSoftware> parse_server_header(std::string_view value) {
  const std::string prefix = std::string(SERVER_PRODUCT) + "/";
  if (!value.starts_with(prefix)) return std::nullopt;
  value.remove_prefix(prefix.size());
  const std::size_t space = value.find(' ');
  ServerSoftware software{std::string(value.substr(0, space)), {}};
  if (software.version.empty()) return std::nullopt;
  if (space == std::string_view::npos) return software;
  std::string_view comment = value.substr(space + 1);
  constexpr std::string_view MARK = " schema ";
  const std::size_t mark = comment.find(MARK);
  if (comment.size() < 2 || comment.front() != '(' || comment.back() != ')' || mark == std::string_view::npos) {
    return software;
  }
  software.schema = std::string(comment.substr(1, mark - 1)) + " " +
                    std::string(comment.substr(mark + MARK.size(), comment.size() - 1 - mark - MARK.size()));
  return software;
}

}  // namespace kelo::server
