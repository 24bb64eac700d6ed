// The launcher's own installation (src/install) against the real server: a
// full install twice in a row, another version after it, and resumes of a
// broken-off download under a new ticket.
#include <gtest/gtest.h>

#include "api/account.hpp"
#include "api/client.hpp"
#include "core/sha256.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "server_fixture.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* PASSWORD = "correct horse";

class ServerInstall : public ServerTest {
 public:
  void SetUp() override {
    publish_demo_releases();
    start();
    auto made = make_api_client({base_url(), profile.pinned_cert_sha256, profile.server_public_key});
    ASSERT_TRUE(made) << made.error();
    api = *made;
    ASSERT_TRUE(sign_up(*api, "steve", PASSWORD));
    fs::create_directories(mods);
  }

  std::expected<fs::path, std::string> install(const std::string& version) {
    auto logged_in = kelo::login(*api, "steve", PASSWORD);
    if (!logged_in) return std::unexpected(std::move(logged_in.error().message));
    auto place = open_install_place(mods);
    if (!place) return std::unexpected(std::move(place.error().message));
    auto jar = install_client(*api, logged_in->token, version, *place, [](std::uint32_t, std::string_view) {});
    if (!jar) return std::unexpected(std::move(jar.error().message));
    return std::move(*jar);
  }

  fs::path game = temp / "minecraft";
  fs::path mods = game / "mods";
  std::shared_ptr<ApiClient> api;
};

TEST_F(ServerInstall, InstallsTwiceInARowAndThenAnotherVersion) {
  const ReleaseFiles& r = published.at("1.21.11");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto installed = install("1.21.11");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, mods / "kelo-demo-1.21.11.jar");
    EXPECT_TRUE(read_file(*installed) == r.jar);
    EXPECT_TRUE(read_file(game / "keloguard.dll") == *r.dll);
  }
  auto older = install("1.21.1");
  ASSERT_TRUE(older) << older.error();
  EXPECT_TRUE(read_file(mods / "kelo-demo-1.21.1.jar") == published.at("1.21.1").jar);
  EXPECT_FALSE(fs::exists(mods / "kelo-demo-1.21.11.jar"));
  EXPECT_FALSE(fs::exists(mods / "kelo-demo-1.21.11.jar.partial"));
}

struct ResumeRow {
  const char* name;
  bool corrupt_prefix;
  bool same_etag;
  const char* error;  // empty: the install succeeds
};

TEST_F(ServerInstall, ABrokenOffDownloadResumesUnderANewTicket) {
  const ReleaseFiles& r = published.at("1.21.11");
  const std::string etag = "\"" + sha256_hex(std::string_view(r.jar)) + "\"";
  // Only a resumed download (206 from the offset, appended to the partial
  // file) can carry a corrupted prefix into the digest.
  const ResumeRow rows[] = {
      {"intact prefix, same file", false, true, ""},
      {"corrupted prefix, same file", true, true, "文件校验失败（下载损坏或被篡改），请重试"},
      {"corrupted prefix, file changed on the server", true, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mods);
    fs::create_directories(mods);
    const fs::path target = mods / "kelo-demo-1.21.11.jar";
    std::string prefix = r.jar.substr(0, r.jar.size() / 3);
    if (row.corrupt_prefix) prefix[10] = static_cast<char>(prefix[10] ^ 0x55);
    write_file(fs::path(target.string() + ".partial"), prefix);
    PartialMeta meta;
    meta.url = base_url() + "/api/download?dl=" + std::string(64, '0');  // an earlier ticket
    meta.size = r.jar.size();
    meta.sha256 = sha256_hex(std::string_view(r.jar));
    meta.etag = row.same_etag ? etag : "\"an older build\"";
    auto folder = platform::SafeFolder::open(mods, false, true);
    ASSERT_TRUE(folder) << folder.error().text;
    ASSERT_TRUE(save_partial_meta(*folder, "kelo-demo-1.21.11.jar.partial.meta", meta));

    auto installed = install("1.21.11");
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_TRUE(read_file(target) == r.jar);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace kelo::test
