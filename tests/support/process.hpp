// Test helpers: run a program and capture its output; a fresh temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelo::test {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, stdin from `input`, and waits.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::vector<std::string>& extra_env = {});

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);
// A file's permission bits (0 when it cannot be read).
std::uint32_t mode_of(const std::filesystem::path& path);
// A program's output lines without the throttled byte-count reports
// (" KB / "), whose number depends on timing.
std::vector<std::string> steady_lines(const std::string& out);

}  // namespace kelo::test
