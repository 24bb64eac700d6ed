// The kelo-server program (its tests' build, bin/kelo-server-test) serving
// the test trust profile on the port the test launcher (bin/kelo-test) is
// built for, with its own copy of the data directory, a demo account and
// releases. Started and stopped per test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace kelo::test {

inline const std::string kUser = "player_one";
inline const std::string kPassword = "correct horse";

class LiveServer {
 public:
  // Copies the test profile (or another one for the same address) into a
  // data directory, adds the account and the releases 1.21.11 (jar +
  // keloguard.dll) and 1.21.1 (jar only).
  LiveServer();
  explicit LiveServer(const std::filesystem::path& profile_dir);
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  ~LiveServer();

  // Writes the access log to `file` (from the next start on; no log by default).
  void log_to(std::filesystem::path file) { log_file_ = std::move(file); }
  void start();
  // Listens on another loopback port than the launcher's (behind a proxy).
  void start_on(std::uint16_t port);
  void stop();
  // Replaces the TLS certificate with one that does not match the pin.
  void use_unpinned_certificate();
  // Signs with the key of another profile (the certificate stays).
  void use_signing_key_of(const std::filesystem::path& profile_dir);
  // Publishes a launcher build for linux-x86_64 (kelo-server launcher add).
  void add_launcher(const std::string& version, const std::filesystem::path& file);
  // Changes the version a published launcher is offered as, in the database
  // behind the server's back (launcher add refuses a build of another
  // version): a server that publishes a build under the wrong version.
  void relabel_launcher(const std::string& version, const std::string& offered_as);
  // The stored copy of a published launcher file, found by its content.
  [[nodiscard]] std::filesystem::path stored_launcher(const std::string& sha256) const;

  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] std::string jar_bytes(const std::string& version) const;

  TempDir temp;

 private:
  void run_cli(const std::vector<std::string>& args, const std::string& input = {});
  std::filesystem::path log_file_;
  std::filesystem::path data_;
  pid_t pid_ = -1;
};

// Runs bin/kelo-test with the arguments; TMPDIR points into `tmp`.
ProcessResult run_launcher(const std::vector<std::string>& args, const std::filesystem::path& tmp,
                           const std::string& input = {});

}  // namespace kelo::test
