// Launcher builds as the server publishes and offers them: the version read
// out of the build (its answer to --version, or the marker every build
// carries), and staged rollouts decided per source network, on SQLite and
// PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/ed25519.hpp"
#include "platform/process.hpp"
#include "postgres_fixture.hpp"
#include "protocol/contract.hpp"
#include "protocol/version.hpp"
#include "server_fixture.hpp"
#include "service/launchers.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

const std::string MARKER(kelo::LAUNCHER_VERSION_MARKER);

std::string marked(const std::string& version) { return MARKER + version + '\0'; }

// The marker scan over small fixtures standing for cross-built files: found
// wherever it lies (across the scan's reads included), each version once,
// and only when it is a whole marker.
TEST(LauncherVersionMarkers, FoundWhereverTheyLieAndOnlyWhole) {
  TempDir temp;
  const std::string pe_start = "MZ" + make_bytes(500, 1);
  struct Row {
    const char* name;
    std::string contents;
    std::vector<std::string> found;
  };
  const Row rows[] = {
      {"a Windows build", pe_start + marked("1.2.6") + make_bytes(3000, 2), {"1.2.6"}},
      {"at the very start and end", marked("1.2.6") + make_bytes(100, 3) + marked("1.2.6"), {"1.2.6"}},
      {"across the scan's reads", make_bytes((1 << 20) - 10, 4) + marked("1.2.10") + make_bytes(10, 5), {"1.2.10"}},
      {"two versions", pe_start + marked("1.2.6") + marked("1.2.5"), {"1.2.6", "1.2.5"}},
      {"no marker", pe_start, {}},
      {"the prefix alone", pe_start + MARKER + make_bytes(50, 6), {}},
      {"no NUL at the end of the file", pe_start + MARKER + "1.2.6", {}},
      {"no release number", pe_start + marked("1.2.6-rc1") + marked("v1") + marked(""), {}},
      {"longer than a version", pe_start + marked(std::string(40, '1')), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = temp.path() / "kelo.exe";
    write_file(file, row.contents);
    auto found = server::launcher_version_markers(file);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, row.found);
  }
  auto missing = server::launcher_version_markers(temp.path() / "none");
  EXPECT_FALSE(missing);
}

// A Linux build that runs here says its version; what cannot run, and any
// script, is read for its marker instead and never run.
TEST(LauncherBuildVersion, ALinuxBuildIsAskedAndAnythingElseIsRead) {
  TempDir temp;
  const std::string linux(contract::PLATFORM_LINUX);
  const std::string windows(contract::PLATFORM_WINDOWS);
  const fs::path ran = temp.path() / "ran";
  struct Row {
    const char* name;
    fs::path file;
    std::string contents;  // written to `file` when not empty; else `file` is a build, copied
    std::string platform;
    std::string version;  // empty: refused with `error`
    std::string error;
  };
  const fs::path bin(KELO_BIN_DIR);
  const Row rows[] = {
      {"a Linux build of another version", bin / "kelo-test-1.2.6", "", linux, "1.2.6", ""},
      {"a Linux build of this version", bin / "kelo-test", "", linux, std::string(kelo::LAUNCHER_VERSION), ""},
      {"a Linux build says its version, whatever else its file holds", temp.path() / "marked",
       read_file(bin / "kelo-test-1.2.6") + marked("9.9"), linux, "1.2.6", ""},
      {"the same file unread for Windows", temp.path() / "marked.exe",
       read_file(bin / "kelo-test-1.2.6") + marked("9.9"), windows, "",
       "the file carries the markers of several launcher versions (1.2.6, 9.9)"},
      {"a program file that cannot run", temp.path() / "broken",
       std::string("\x7f"
                   "ELF") +
           make_bytes(300, 7) + marked("1.2.7"),
       linux, "1.2.7", ""},
      {"a script is read, not run", temp.path() / "script",
       "#!/bin/sh\necho kelo 9.9\ntouch '" + ran.string() + "'\n# " + marked("1.2.8"), linux, "1.2.8", ""},
      {"a Windows build", temp.path() / "kelo.exe", "MZ" + make_bytes(300, 8) + marked("1.2.6"), windows, "1.2.6", ""},
      {"a Linux build published for Windows is read", bin / "kelo-test-1.2.6", "", windows, "1.2.6", ""},
      {"no marker", temp.path() / "plain.exe", "MZ" + make_bytes(300, 9), windows, "",
       "cannot tell which launcher version the file is: it carries no version marker (is it a kelo build?)"},
      {"no answer and no marker", temp.path() / "plain", "#!/bin/sh\necho kelo 1.2.6\n", linux, "",
       "cannot tell which launcher version the file is: it does not answer --version here and it carries no "
       "version marker (is it a kelo build?)"},
      {"two versions", temp.path() / "two.exe", "MZ" + marked("1.2.6") + marked("1.2.7"), windows, "",
       "the file carries the markers of several launcher versions (1.2.6, 1.2.7)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = row.file;
    if (row.contents.empty()) {
      file = temp.path() / "copy";
      fs::copy_file(row.file, file, fs::copy_options::overwrite_existing);
    } else {
      write_file(file, row.contents);
      fs::permissions(file, fs::perms::owner_all);
    }
    auto version = server::launcher_build_version(file, row.platform);
    if (row.version.empty()) {
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error(), row.error);
    } else {
      ASSERT_TRUE(version) << version.error();
      EXPECT_EQ(*version, row.version);
    }
  }
  EXPECT_FALSE(fs::exists(ran));
}

// The run that asks a build is confined: nothing of this process's
// environment, no input, ended at its deadline or when it says too much.
TEST(ConfinedRun, EmptyEnvironmentDeadlineAndOutputBound) {
  auto env = platform::run_program_file_confined("/usr/bin/env", {}, std::chrono::seconds(10), 4096);
  ASSERT_TRUE(env) << env.error().text;
  EXPECT_EQ(env->exit_code, 0);
  EXPECT_EQ(env->out, "");
  auto input = platform::run_program_file_confined("/bin/cat", {}, std::chrono::seconds(10), 4096);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(input->out, "");
  auto slow = platform::run_program_file_confined("/bin/sleep", {"30"}, std::chrono::milliseconds(200), 4096);
  EXPECT_FALSE(slow);
  auto chatty = platform::run_program_file_confined("/usr/bin/yes", {}, std::chrono::seconds(10), 4096);
  EXPECT_FALSE(chatty);
  auto missing = platform::run_program_file_confined("/nonexistent/kelo", {"--version"}, std::chrono::seconds(10), 64);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
}

// The bucket a source falls in depends on its network (IPv4 /24, IPv6 /64,
// an IPv4 address written IPv4-mapped as itself), the node's key and the
// build, and on nothing else.
TEST(RolloutBucket, ANetworkKeyAndBuildDecide) {
  const std::string key = server::rollout_key_from(ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{1}));
  const std::string other_key = server::rollout_key_from(ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{2}));
  server::Launcher build;
  build.sha256 = std::string(64, 'a');
  server::Launcher other_build;
  other_build.sha256 = std::string(64, 'b');
  const auto bucket = [&](const std::string& address) { return server::rollout_bucket(key, build, address); };
  struct Same {
    const char* a;
    const char* b;
  };
  const Same same[] = {
      {"203.0.113.1", "203.0.113.254"},
      {"203.0.113.7", "::ffff:203.0.113.9"},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
  };
  for (const Same& row : same) {
    SCOPED_TRACE(row.a);
    EXPECT_EQ(bucket(row.a), bucket(row.b));
  }
  // Over many networks, another neighbour network, key or build gives
  // another order: the buckets are not the same for all of them.
  int moved_network = 0;
  int moved_key = 0;
  int moved_build = 0;
  int moved_v6 = 0;
  std::set<int> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string address = "198.51." + std::to_string(i) + ".10";
    const int b = bucket(address);
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 100);
    seen.insert(b);
    moved_network += b != bucket("198.52." + std::to_string(i) + ".10") ? 1 : 0;
    moved_key += b != server::rollout_bucket(other_key, build, address) ? 1 : 0;
    moved_build += b != server::rollout_bucket(key, other_build, address) ? 1 : 0;
    moved_v6 +=
        bucket("2001:db8:" + std::to_string(i) + ":1::1") != bucket("2001:db8:" + std::to_string(i) + ":2::1") ? 1 : 0;
  }
  EXPECT_GT(moved_network, 200);
  EXPECT_GT(moved_key, 200);
  EXPECT_GT(moved_build, 200);
  EXPECT_GT(moved_v6, 200);
  EXPECT_GT(seen.size(), 80U);
}

enum class Backend { Sqlite, Postgres };

// A node on either backend with a build at 100 % and a newer staged one (on
// PostgreSQL, a second node beside it).
class StagedRollout : public ServerTest, public ::testing::WithParamInterface<Backend> {
 public:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      ASSERT_TRUE(db_->ok()) << db_->error();
      database = db_->uri();
    }
    start();
  }

  // The version each of 256 sources in networks of their own is offered
  // ("" for a refusal); every answer signed.
  std::vector<std::string> offers() {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      const ApiAnswer answer = launcher(linux, "127.0." + std::to_string(i) + ".1");
      EXPECT_TRUE(answer.signature_ok);
      out.push_back(answer.status == 200 ? answer["version"] : "");
    }
    return out;
  }

  void set_share(int percent) {
    auto set = server::set_launcher_rollout(*open_storage(), linux, "1.2.6", percent);
    ASSERT_TRUE(set && *set);
  }

  const std::string linux{contract::PLATFORM_LINUX};

 private:
  std::optional<TestDatabase> db_ =
      GetParam() == Backend::Postgres ? std::optional<TestDatabase>(std::in_place) : std::nullopt;
};

TEST_P(StagedRollout, AShareOfSourcesIsOfferedTheBuildTheSameAtEveryAskAndHaltedAtOnce) {
  // Nothing fully rolled out yet: a source the build does not reach is refused.
  const std::string staged_bytes = launcher_bytes("1.2.6", 20'000, 52);
  const server::Launcher staged = [&] {
    write_file(temp / "staged", staged_bytes);
    auto added = server::add_launcher(server::DataDir{data}, *open_storage(), {linux, "1.2.6", temp / "staged", 30}, 0);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added ? *added : server::Launcher{};
  }();
  const auto alone = offers();
  const auto reached = std::ranges::count(alone, "1.2.6");
  EXPECT_EQ(reached + std::ranges::count(alone, ""), 256);

  publish_launcher(linux, "1.2.5", launcher_bytes("1.2.5", 20'000, 51));
  struct Row {
    int percent;
    int low;  // of 256 sources offered 1.2.6, within 10 % of the share
    int high;
  };
  const Row rows[] = {{30, 51, 103}, {100, 256, 256}, {0, 0, 0}, {30, 51, 103}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.percent);
    set_share(row.percent);
    const auto first = offers();
    const auto count = std::ranges::count(first, "1.2.6");
    EXPECT_GE(count, row.low);
    EXPECT_LE(count, row.high);
    // Everyone else gets the build before it, and every source the same
    // answer when it asks again.
    EXPECT_EQ(count + std::ranges::count(first, "1.2.5"), 256);
    EXPECT_EQ(offers(), first);
    if (row.percent == 30) {
      // The same sources as before the build before it was published.
      for (int i = 0; i < 256; ++i) EXPECT_EQ(first[i] == "1.2.6", alone[i] == "1.2.6") << i;
    }
  }

  // Another node of the cluster, with a data directory of its own holding the
  // same keys, gives every source the same answer.
  if (GetParam() == Backend::Postgres) {
    const auto here = offers();
    const fs::path other_data = temp / "node-2";
    fs::copy(data, other_data, fs::copy_options::recursive);
    fs::permissions(other_data, fs::perms::owner_all);
    server::ServeOptions options;
    options.data_dir = other_data;
    options.database = database;
    options.listen_host = "127.0.0.1";
    options.listen_port = 0;
    options.access_log = false;
    options.clock = [this] { return now_.load(); };
    auto other = server::RunningServer::start(options);
    ASSERT_TRUE(other) << other.error();
    std::swap(running, *other);
    const auto there = offers();
    std::swap(running, *other);
    (*other)->stop();
    EXPECT_EQ(there, here);
  }

  // A halted build's file is no longer served; running again, it is.
  auto cli = client();
  const std::string path = "/files/launcher/" + staged.sha256 + "/kelo";
  set_share(0);
  auto halted = cli->Get(path.c_str());
  ASSERT_TRUE(halted);
  EXPECT_EQ(halted->status, 404);
  set_share(30);
  auto served = cli->Get(path.c_str());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, staged_bytes);
}

INSTANTIATE_TEST_SUITE_P(Backends, StagedRollout, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& row) {
                           return row.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace kelo::test
