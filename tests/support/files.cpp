// File helpers of the tests, the same on every system.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace kelo::test {

void write_file(const std::filesystem::path& path, const std::string& content) {
  // Binary mode writes the bytes as given, also on Windows, where text mode would turn "\n" into
  // "\r\n".
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing file and an empty one both come back as an empty string.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The directory iterator gives no fixed order, so tests can compare the list only after this
  // sort.
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t mode_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return 0;
  // The mask keeps the nine access bits plus set-user-ID, set-group-ID and sticky.
  return static_cast<std::uint32_t>(status.permissions()) & 07777;
}

std::vector<std::string> steady_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" KB / ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace kelo::test
