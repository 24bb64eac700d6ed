// A node's cache of the files the database keeps, against a real PostgreSQL:
// a cached copy that was changed, cut short or removed is fetched again for
// the same request; a download the node cannot serve costs the launcher no
// ticket use; leftovers of interrupted fills and files of withdrawn releases
// go; launcher files stay while published; a bounded cache drops the file used
// longest ago; a full disk makes room.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/sha256.hpp"
#include "postgres_fixture.hpp"
#include "server_fixture.hpp"
#include "service/launchers.hpp"
#include "service/passwords.hpp"
#include "service/releases.hpp"
#include "storage/postgres_storage.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// kelo-server with the tests' hooks (support/server_test_main.cpp).
const std::string SERVER = std::string(KELO_BIN_DIR) + "/kelo-server-test";
constexpr const char* PASSWORD = "correct horse";

template <class Check>
bool within(double seconds, Check check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

class NodeCache : public ServerTest {
 public:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.error();
    auto opened = server::open_postgres_storage(db.uri());
    ASSERT_TRUE(opened) << opened.error();
    storage = std::move(*opened);
    add("2.0", make_bytes(3 << 20, 21));
    add("2.1", make_bytes(2 << 20, 22));
    auto hash = server::hash_password(PASSWORD);
    ASSERT_TRUE(hash);
    ASSERT_EQ(storage->create_account("steve", *hash, now_.load()), true);
  }

  void add(const std::string& version, const std::string& jar) {
    const fs::path source = temp / ("source-" + version);
    fs::create_directories(source);
    write_file(source / ("kelo-cache-" + version + ".jar"), jar);
    auto added = server::add_release(server::DataDir{data}, *storage,
                                     {version, source / ("kelo-cache-" + version + ".jar"), std::nullopt}, now_.load());
    ASSERT_TRUE(added) << added.error();
    jars[version] = jar;
  }

  void serve(server::ServeOptions options = {}) {
    options.database = db.uri();
    start(options);
  }

  // A fresh ticket (four uses) for the client jar of `version`.
  std::string ticket_for(const std::string& version) {
    advance_clock(60);  // the login rate limit refills meanwhile
    const auto answer = prepare(login_token("steve", PASSWORD), version);
    EXPECT_EQ(answer["ok"], "true") << answer["msg"];
    return answer["dl"];
  }

  [[nodiscard]] fs::path cached(const std::string& version) const {
    return data / "cache" / sha256_hex(std::string_view(jars.at(version)));
  }

  // Downloads and checks that the launcher got the published bytes.
  void expect_served(const std::string& dl, const std::string& version, const std::string& context) {
    auto got = download(dl);
    ASSERT_TRUE(got) << context;
    EXPECT_EQ(got->status, 200) << context << ": " << got->body.substr(0, 200);
    EXPECT_TRUE(got->body == jars.at(version)) << context;
  }

  TestDatabase db;
  std::unique_ptr<server::Storage> storage;
  std::map<std::string, std::string> jars;
};

TEST_F(NodeCache, ACopyThatWasChangedCutShortOrRemovedIsFetchedAgainForTheSameRequest) {
  serve();
  const std::string dl = ticket_for("2.0");
  expect_served(dl, "2.0", "first download");
  ASSERT_TRUE(fs::exists(cached("2.0")));
  const std::string& jar = jars.at("2.0");
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const Damage rows[] = {
      {"one byte flipped",
       [&](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(jar.size() / 2));
         f.put(static_cast<char>(jar[jar.size() / 2] ^ 0x01));
       }},
      {"cut short", [&](const fs::path& p) { fs::resize_file(p, jar.size() / 3); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  // The ticket's three other uses: each damage costs the launcher nothing.
  for (const auto& row : rows) {
    row.apply(cached("2.0"));
    expect_served(dl, "2.0", row.what);
    EXPECT_TRUE(read_file(cached("2.0")) == jar) << row.what;
  }
}

TEST_F(NodeCache, ADownloadTheNodeCannotServeCostsNoTicketUse) {
  serve();
  const std::string dl = ticket_for("2.1");
  // The cache cannot be made: every attempt fails on the node's side.
  write_file(data / "cache", "in the way");
  for (int i = 0; i < 6; ++i) {
    auto failed = download(dl);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500) << i;
    EXPECT_TRUE(read_answer(failed).signature_ok) << i;
  }
  fs::remove(data / "cache");
  for (int i = 0; i < 4; ++i) expect_served(dl, "2.1", "use " + std::to_string(i + 1));
  auto spent = download(dl);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 403);
}

TEST_F(NodeCache, LeftoversAndFilesOfWithdrawnReleasesLeaveTheCache) {
  fs::create_directories(data / "cache");
  write_file(data / "cache" / ".fill-0123456789ab", "half a file");
  const std::string orphan(64, 'a');
  write_file(data / "cache" / orphan, "a release withdrawn while this node was down");
  server::ServeOptions options;
  options.cache_tidy_every = std::chrono::milliseconds(200);
  serve(options);
  EXPECT_FALSE(fs::exists(data / "cache" / ".fill-0123456789ab"));
  EXPECT_FALSE(fs::exists(data / "cache" / orphan));

  expect_served(ticket_for("2.0"), "2.0", "before the release is withdrawn");
  ASSERT_TRUE(fs::exists(cached("2.0")));
  const std::string dl = ticket_for("2.0");
  // Another node's operator withdraws it.
  const fs::path other = temp / "node-b";
  fs::create_directories(other);
  for (const char* file : {"profile.json", "signing.key", "tls.key", "tls.crt"})
    fs::copy_file(data / file, other / file);
  const auto removed =
      run_process({SERVER, "release", "remove", "2.0", "--data", other.string(), "--database", db.uri()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(within(5, [&] { return !fs::exists(cached("2.0")); }));
  auto refused = download(dl);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(read_answer(refused).signature_ok);
  expect_served(ticket_for("2.1"), "2.1", "the other release");
  EXPECT_TRUE(fs::exists(cached("2.1")));
}

// A launcher published in the database is served by every node from its
// cache: kept through the tidying while published, fetched again when
// damaged, gone (from the cache and the origin) once withdrawn elsewhere.
TEST_F(NodeCache, ALauncherFileIsServedFromTheCacheUntilWithdrawn) {
  const std::string exe = launcher_bytes("1.2.6", 1 << 20, 23);
  write_file(temp / "kelo.exe", exe);
  auto added = server::add_launcher(server::DataDir{data}, *storage, {"windows-x86_64", "1.2.6", temp / "kelo.exe"},
                                    now_.load());
  ASSERT_TRUE(added) << added.error();
  EXPECT_FALSE(fs::exists(data / "launchers" / added->sha256));  // the database holds it
  server::ServeOptions options;
  options.cache_tidy_every = std::chrono::milliseconds(100);
  serve(options);
  const std::string path = launcher("windows-x86_64")["path"];
  ASSERT_EQ(path, "/files/launcher/" + added->sha256 + "/kelo.exe");
  const fs::path copy = data / "cache" / added->sha256;
  const auto fetch = [&] { return client()->Get(path.c_str()); };
  auto first = fetch();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body == exe);
  // A file that nothing names, put beside it, is gone after a tidying round;
  // two of them (planted again) prove rounds ran with the launcher's copy there.
  for (int round = 0; round < 2; ++round) {
    const fs::path stray = data / "cache" / std::string(64, round == 0 ? 'a' : 'b');
    write_file(stray, "nobody names this");
    EXPECT_TRUE(within(5, [&] { return !fs::exists(stray); })) << "no tidying round removed " << stray;
  }
  ASSERT_TRUE(fs::exists(copy));
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put(static_cast<char>(exe[1000] ^ 0x01));
  }
  auto again = fetch();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == exe);

  const fs::path other = temp / "node-b";
  fs::create_directories(other);
  for (const char* file : {"profile.json", "signing.key", "tls.key", "tls.crt"})
    fs::copy_file(data / file, other / file);
  const auto removed = run_process({SERVER, "launcher", "remove", "1.2.6", "--platform", "windows-x86_64", "--data",
                                    other.string(), "--database", db.uri()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(within(5, [&] { return !fs::exists(copy); }));
  auto gone = fetch();
  ASSERT_TRUE(gone);
  EXPECT_EQ(read_answer(gone).status, 404);
  EXPECT_EQ(storage->has_blob(added->sha256), false);
}

TEST_F(NodeCache, ABoundedCacheDropsTheFileUsedLongestAgo) {
  server::ServeOptions options;
  options.cache_max = 4 << 20;  // room for one of the two
  serve(options);
  expect_served(ticket_for("2.0"), "2.0", "2.0");
  expect_served(ticket_for("2.1"), "2.1", "2.1");
  EXPECT_FALSE(fs::exists(cached("2.0")));
  EXPECT_TRUE(fs::exists(cached("2.1")));
  expect_served(ticket_for("2.0"), "2.0", "2.0 again");
  EXPECT_TRUE(fs::exists(cached("2.0")));
  EXPECT_FALSE(fs::exists(cached("2.1")));
}

// A node without fonts of its own keeps the database's copies in its cache;
// no bound evicts them, and a damaged copy is fetched anew for the request
// that finds it, as a release's is.
TEST_F(NodeCache, FontsStayInABoundedCacheAndAreCheckedOnEveryRequest) {
  serve();  // stores this data directory's fonts in the database
  stop();
  const fs::path node_b = temp / "node-b";
  fs::create_directories(node_b);
  fs::permissions(node_b, fs::perms::owner_all);
  for (const char* file : {"profile.json", "signing.key", "tls.key", "tls.crt"})
    fs::copy_file(data / file, node_b / file);
  data = node_b;
  server::ServeOptions options;
  options.cache_max = 1 << 20;
  serve(options);
  expect_served(ticket_for("2.0"), "2.0", "a release larger than the bound");
  for (const auto& font : profile.fonts) {
    EXPECT_TRUE(fs::exists(data / "cache" / font.sha256)) << font.file;
  }
  auto got = client()->Get("/files/ib_zh.ttf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(sha256_hex(std::string_view(got->body)), profile.fonts[3].sha256);

  const fs::path copy = data / "cache" / profile.fonts[3].sha256;
  const std::string font = read_file(copy);
  const std::function<void()> damages[] = {
      [&] {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(font.size() / 2));
        f.put(static_cast<char>(font[font.size() / 2] ^ 0x01));
      },
      [&] { fs::resize_file(copy, font.size() / 3); },
      [&] { fs::remove(copy); },
  };
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    damages[i]();
    auto again = client()->Get("/files/ib_zh.ttf");
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->status, 200) << i;
    EXPECT_EQ(sha256_hex(std::string_view(again->body)), profile.fonts[3].sha256) << i;
    EXPECT_TRUE(read_file(copy) == font) << i;
  }
}

// The cache on a disk of its own that holds 4 MiB.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(NodeCache, AFullDiskMakesRoomAndTriesAgain) {
  const SmallDisk disk(data / "cache");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  serve();
  expect_served(ticket_for("2.0"), "2.0", "2.0 fills most of the disk");
  expect_served(ticket_for("2.1"), "2.1", "2.1 does not fit beside it");
  EXPECT_FALSE(fs::exists(cached("2.0")));
  EXPECT_TRUE(fs::exists(cached("2.1")));
  stop();
}

}  // namespace
}  // namespace kelo::test
