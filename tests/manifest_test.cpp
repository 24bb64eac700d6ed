// `kelo --verify-release`, run as a real program built with the test trust
// profile; signed manifests are signed here with that profile's key.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cli/sign_manifest.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "manifest/manifest.hpp"
#include "service/signing_key.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The text is 16 bytes long, and the table below relies on that number: the hand-written signed
// manifest says "16", the size messages say "实际 16", and the file with one byte appended is 17.
// Changing the text means changing those rows too.
const std::string kContent = "client jar bytes";
// The expected output spells this name out as a literal in the success rows, so a new name has to
// be changed there as well.
const std::string kName = "kelo-client.jar";

// Each test gets a fresh fixture, and with it a new folder and a new client file. A test takes
// payload(), edits it, signs it with sign() if needed, and hands the text to run(), which starts
// the program and returns its exit code and both output streams. The members are public because
// the row builders reach sha and sign() through a VerifyRelease&, which protected access from a
// derived test class would not allow.
class VerifyRelease : public ::testing::Test {
 public:
  // The file and the hash come from the same constant, so the unedited payload describes the file
  // on disk exactly and a row fails only through its own edit.
  void SetUp() override {
    test::write_file(dir / kName, kContent);
    sha = sha256_hex(std::string_view(kContent));
  }

  // A plain manifest payload for the client file, before edits.
  [[nodiscard]] json payload() const {
    // The size is text, "16", not a number. Plain manifests may carry either kind, as the size
    // rows show, but in signed data a number in place of the text breaks the signature.
    return {{"product", "kelo"},
            {"version", "1.0"},
            {"filename", kName},
            {"size", std::to_string(kContent.size())},
            {"sha256", sha}};
  }

  // Returns the whole signed manifest, an object with the payload under "data" and the signature
  // as hex text under "sig". Rows that tamper with it parse this text and change one of the two.
  [[nodiscard]] std::string sign(const json& data) const {
    auto key = server::load_signing_key(fs::path(KELO_TEST_PROFILE_DIR) / "signing.key");
    EXPECT_TRUE(key);
    auto text = server::sign_manifest(data.dump(), *key);
    EXPECT_TRUE(text) << text.error();
    return *text;
  }

  // Overwrites manifest.json on each call, so no row sees the manifest of the row before. The file
  // argument is passed on as the text it was given, with any trailing separator still in place.
  test::ProcessResult run(const std::string& manifest, const std::string& file, std::vector<std::string> extra = {}) {
    test::write_file(dir / "manifest.json", manifest);
    std::vector<std::string> argv{std::string(KELO_BIN_DIR) + "/kelo-test", "--verify-release",
                                  (dir / "manifest.json").string(), file};
    // Options go last, in the order of the usage text: manifest, file, then --launcher.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::run_process(argv);
  }

  test::TempDir dir;
  std::string sha;
};

// One run of the program. The manifest is a function, not finished text, because it needs the
// fixture's hash and signing key.
struct Row {
  const char* name;
  // Builds the manifest text from the valid payload and the fixture.
  std::function<std::string(VerifyRelease&, json)> manifest;
  std::string file;  // relative to the fixture folder; empty = the client file
  std::vector<std::string> extra;
  std::string want;  // "OK ..." for success lines, otherwise the failure message
};

// Rows share one fixture folder but not their manifests. The files they point to are made once,
// after the table and before the loop.
TEST_F(VerifyRelease, Table) {
  // merge_patch follows JSON Merge Patch: a null removes the key, so {"filename", nullptr}
  // produces a manifest without a filename, and other values replace or add. The edit is captured
  // by value because the returned function outlives this call.
  const auto plain = [](json edit) {
    return [edit](VerifyRelease&, json p) {
      p.merge_patch(edit);
      return p.dump();
    };
  };
  // The edit is made before signing, so the signature covers it. Rows that must break the
  // signature change the parsed result afterwards instead.
  const auto signed_with = [](json edit) {
    return [edit](VerifyRelease& f, json p) {
      p.merge_patch(edit);
      return f.sign(p);
    };
  };
  // Well formed but describing some other file: the entry passes the format checks, so launcher
  // mode gets as far as comparing names and fails there.
  const json launcher = {{"filename", "kelo.exe"}, {"size", 9}, {"sha256", std::string(64, 'a')}};
  // The text stops before the actual name. The row for "sub/.." expects it as it stands, since a
  // path ending in a parent step yields an empty name.
  const std::string mismatch = "客户端文件名不匹配：期望 " + kName + "，实际 ";

  // Limits are tested from both sides. A 64-byte version passes and 65 fails; a filename of 160
  // bytes passes the form check and fails only on the name comparison, while 161 is invalid; size
  // 536870912 reaches the comparison with the real 16 bytes, while 536870913 is out of range.
  const std::vector<Row> rows = {
      {"plain form verifies", plain(json::object()), "", {}, "CLIENT OK kelo-client.jar (1.0)"},
      {"signed form verifies", signed_with(json::object()), "", {}, "CLIENT OK kelo-client.jar (1.0)"},
      {"sig upper case with spaces",
       [](VerifyRelease& f, json p) {
         // Two spaces before, a newline after and upper-case hex digits: the signature must still
         // be recognised, so the verifier has to ignore case and surrounding white space.
         auto m = json::parse(f.sign(p));
         m["sig"] = "  " + ascii_lower(m["sig"].get<std::string>()) + "\n";
         for (auto& c : m["sig"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
         return m.dump();
       },
       "",
       {},
       "CLIENT OK kelo-client.jar (1.0)"},
      {"key order in the file does not matter",
       [](VerifyRelease& f, json p) {
         auto m = json::parse(f.sign(p));
         // Written by hand because nlohmann::json keeps object keys sorted and dump() could not
         // produce this order. The literal values must equal those of payload(), or the signature
         // would fail for another reason.
         std::string text = R"({"sig":")" + m["sig"].get<std::string>() + R"(","data":{"sha256":")" +
                            m["data"]["sha256"].get<std::string>() +
                            R"(","size":"16","filename":"kelo-client.jar","version":"1.0","product":"kelo"}})";
         return text;
       },
       "",
       {},
       "CLIENT OK kelo-client.jar (1.0)"},
      {"changed value breaks signature",
       [](VerifyRelease& f, json p) {
         // The signature still belongs to version 1.0, so the changed data no longer matches it.
         auto m = json::parse(f.sign(p));
         m["data"]["version"] = "1.1";
         return m.dump();
       },
       "",
       {},
       "发行清单签名校验失败"},
      {"added key breaks signature",
       [](VerifyRelease& f, json p) {
         auto m = json::parse(f.sign(p));
         // The signature covers the set of keys as well: an unknown key may not be ignored in
         // signed data.
         m["data"]["extra"] = "x";
         return m.dump();
       },
       "",
       {},
       "发行清单签名校验失败"},
      {"number in signed data",
       [](VerifyRelease& f, json p) {
         auto m = json::parse(f.sign(p));
         // The digits are the same as in the signed "16", only the JSON type differs, and that
         // alone must fail.
         m["data"]["size"] = 16;
         return m.dump();
       },
       "",
       {},
       "发行清单签名校验失败"},
      {"63-byte signature",
       [](VerifyRelease& f, json p) {
         auto m = json::parse(f.sign(p));
         // An Ed25519 signature is 64 bytes, or 128 hex digits; 126 digits leave 63 bytes.
         m["sig"] = m["sig"].get<std::string>().substr(0, 126);
         return m.dump();
       },
       "",
       {},
       "发行清单签名校验失败"},
      {"sig that is not a string makes the form plain",
       [](VerifyRelease&, json p) {
         // With a number as "sig" the outer object is read as a plain manifest. It holds only
         // "data" and "sig", so product and version are reported missing and the signature is not
         // mentioned.
         return json{{"data", p}, {"sig", 5}}.dump();
       },
       "",
       {},
       "发行清单缺少有效 product/version"},
      {"not JSON", [](VerifyRelease&, json) { return std::string("{\"a\":"); }, "", {}, "发行清单 JSON 无效"},
      {"trailing text", [](VerifyRelease&, json p) { return p.dump() + " x"; }, "", {}, "发行清单 JSON 无效"},
      {"invalid UTF-8",
       [](VerifyRelease&, json) { return std::string("{\"product\":\"\xFF\"}"); },
       "",
       {},
       "发行清单 JSON 无效"},
      {"array", [](VerifyRelease&, json) { return std::string("[1]"); }, "", {}, "发行清单必须是 JSON 对象"},
      {"nesting of 32 levels",
       [](VerifyRelease&, json p) {
         const std::string text = p.dump();
         // The outer object is level 1 and the 31 arrays make 32. substr(1) drops the payload's
         // opening brace, so its keys continue the new object.
         return "{\"x\":" + std::string(31, '[') + std::string(31, ']') + "," + text.substr(1);
       },
       "",
       {},
       "CLIENT OK kelo-client.jar (1.0)"},
      {"nesting of 33 levels",
       [](VerifyRelease&, json p) {
         const std::string text = p.dump();
         // One array more than in the row above gives 1 + 32 = 33 levels, which is refused as
         // invalid JSON.
         return "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "," + text.substr(1);
       },
       "",
       {},
       "发行清单 JSON 无效"},
      {"signed form nested 30,000 levels deep",
       [](VerifyRelease&, json) {
         // The depth must be refused while parsing, before any signature check. A crash from deep
         // recursion would fail the row, which wants exit code 1 and the message.
         return R"({"sig":"00","data":{"x":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}}";
       },
       "",
       {},
       "发行清单 JSON 无效"},
      {"duplicate key: last wins",
       [](VerifyRelease&, json p) {
         std::string text = p.dump();
         // The first version has 70 bytes, over the limit of 64, so the run can succeed only if
         // the later "1.0" is the one used.
         return "{\"version\":\"" + std::string(70, 'v') + "\"," + text.substr(1);
       },
       "",
       {},
       "CLIENT OK kelo-client.jar (1.0)"},
      {"empty product", plain({{"product", ""}}), "", {}, "发行清单缺少有效 product/version"},
      {"version of 64 bytes",
       plain({{"version", std::string(64, '9')}}),
       "",
       {},
       "CLIENT OK kelo-client.jar (" + std::string(64, '9') + ")"},
      {"version of 65 bytes", plain({{"version", std::string(65, '9')}}), "", {}, "发行清单缺少有效 product/version"},
      {"filename missing", plain({{"filename", nullptr}}), "", {}, "filename 缺失"},
      {"filename with two dots", plain({{"filename", "a..b.jar"}}), "", {}, " 文件名无效"},
      {"filename with slash", plain({{"filename", "a/b.jar"}}), "", {}, " 文件名无效"},
      {"filename of 160 bytes",
       plain({{"filename", std::string(160, 'f')}}),
       "",
       {},
       "客户端文件名不匹配：期望 " + std::string(160, 'f') + "，实际 " + kName},
      {"filename of 161 bytes", plain({{"filename", std::string(161, 'f')}}), "", {}, " 文件名无效"},
      {"size string 0", plain({{"size", "0"}}), "", {}, "size 超出允许范围"},
      {"size at the limit", plain({{"size", 536870912}}), "", {}, "文件大小不匹配：期望 536870912，实际 16"},
      {"size above the limit", plain({{"size", "536870913"}}), "", {}, "size 超出允许范围"},
      {"size with plus", plain({{"size", "+16"}}), "", {}, "CLIENT OK kelo-client.jar (1.0)"},
      {"size -1", plain({{"size", "-1"}}), "", {}, "size 缺失或无效"},
      {"size 4.2e1", plain({{"size", "4.2e1"}}), "", {}, "size 缺失或无效"},
      {"size empty", plain({{"size", ""}}), "", {}, "size 缺失或无效"},
      {"size 4.5", plain({{"size", 4.5}}), "", {}, "size 缺失或无效"},
      {"size plus alone", plain({{"size", "+"}}), "", {}, "size 缺失或无效"},
      {"sha256 upper case",
       [](VerifyRelease& f, json p) {
         p["sha256"] = f.sha;
         for (auto& c : p["sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
         return p.dump();
       },
       "",
       {},
       "CLIENT OK kelo-client.jar (1.0)"},
      {"sha256 of 63 digits", plain({{"sha256", std::string(63, 'a')}}), "", {}, "sha256 必须是 64 位十六进制 SHA-256"},
      {"sha256 missing", plain({{"sha256", nullptr}}), "", {}, "sha256 缺失"},
      {"url in capitals", plain({{"url", "HTTPS://example.org/a"}}), "", {}, "url 必须使用 HTTPS"},
      {"primaryUrl plain http", plain({{"primaryUrl", "http://example.org/a"}}), "", {}, "url 必须使用 HTTPS"},
      {"url number does not fall back",
       plain({{"url", 5}, {"primaryUrl", "http://example.org/a"}}),
       "",
       {},
       "CLIENT OK kelo-client.jar (1.0)"},
      {"launcher as string", plain({{"launcher", "x"}}), "", {}, "launcher 字段格式无效"},
      {"launcher bad size in client mode",
       plain({{"launcher", {{"filename", "k.exe"}, {"size", -1}}}}),
       "",
       {},
       "launcher.size 缺失或无效"},
      {"launcher mode without launcher", plain(json::object()), "", {"--launcher"}, "发行清单未声明 launcher"},
      {"launcher mode reads client first",
       plain({{"sha256", "xyz"}, {"launcher", launcher}}),
       "",
       {"--launcher"},
       "sha256 必须是 64 位十六进制 SHA-256"},
      {"launcher mode name",
       plain({{"launcher", launcher}}),
       "",
       {"--launcher"},
       "登录器文件名不匹配：期望 kelo.exe，实际 " + kName},
      {"name compared ignoring case",
       plain({{"filename", "KELO-Client.JAR"}}),
       "",
       {},
       "CLIENT OK KELO-Client.JAR (1.0)"},
      {"parent step as last component", plain(json::object()), "sub/..", {}, mismatch},
      {"trailing separator", plain(json::object()), kName + "/", {}, "无法读取待校验文件: Not a directory"},
      {"missing file", plain(json::object()), "gone/" + kName, {}, "无法读取待校验文件: No such file or directory"},
      {"directory", plain(json::object()), "d/" + kName, {}, "待校验路径不是普通文件"},
      {"symbolic link to the right file", plain(json::object()), "l/" + kName, {}, "待校验路径不是普通文件"},
      {"one byte too long", plain(json::object()), "long/" + kName, {}, "文件大小不匹配：期望 16，实际 17"},
      {"corrupt content", plain(json::object()), "bad/" + kName, {}, "文件 SHA-256 与发行清单不匹配（损坏或被篡改）"},
  };

  // A directory bearing the client's own name passes the name check, so the refusal must come from
  // its kind.
  fs::create_directories(dir / "d" / kName);
  fs::create_directories(dir / "l");
  // The target is the correct file, which leaves the link itself as the only reason to refuse.
  fs::create_symlink(dir / kName, dir / "l" / kName);
  fs::create_directories(dir / "long");
  test::write_file(dir / "long" / kName, kContent + "!");
  fs::create_directories(dir / "bad");
  std::string corrupt = kContent;
  // Flipping the lowest bit turns 'c' into 'b' and keeps the length at 16, so the size matches and
  // only the hash can fail.
  corrupt[0] ^= 1;
  test::write_file(dir / "bad" / kName, corrupt);
  fs::create_directories(dir / "sub");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = row.file.empty() ? (dir / kName).string() : (dir.path().string() + "/" + row.file);
    const auto result = run(row.manifest(*this, payload()), file, row.extra);
    // The start of the wanted text selects the contract: success prints one line to stdout and
    // exits with 0; failure prints one prefixed line to stderr and exits with 1. The other stream
    // must stay empty.
    if (row.want.starts_with("CLIENT OK") || row.want.starts_with("LAUNCHER OK")) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.out, row.want + "\n");
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "VERIFY FAIL: " + row.want + "\n");
    }
  }
}

TEST_F(VerifyRelease, UsageAndUnreadableManifest) {
  const std::string bin = std::string(KELO_BIN_DIR) + "/kelo-test";
  auto usage = test::run_process({bin, "--verify-release", "manifest.json"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "VERIFY FAIL: 用法: --verify-release <manifest.json> <file> [--launcher]\n");
  // The client file exists here, so the unreadable manifest is the only possible cause.
  auto missing = test::run_process({bin, "--verify-release", (dir / "none.json").string(), (dir / kName).string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "VERIFY FAIL: 无法读取发行清单: No such file or directory\n");
}

TEST_F(VerifyRelease, ManifestSignedByAnotherKeyFails) {
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same foreign key pair on each run.
  seed.fill(7);
  auto other = ed25519_keypair_from_seed(seed);
  auto text = server::sign_manifest(payload().dump(), other);
  ASSERT_TRUE(text);
  // The signature is well formed and matches its data; only the key is not the one the program was
  // built with.
  EXPECT_EQ(run(*text, (dir / kName).string()).err, "VERIFY FAIL: 发行清单签名校验失败\n");
  // The same manifest verifies when the verifying key is the signer's.
  test::write_file(dir / "m2.json", *text);
  // Called in this process because the function takes the verifying key as an argument, which the
  // program's command line does not. The result is the bare line, without the newline the program
  // prints.
  auto ok = verify_release({"kelo", "--verify-release", (dir / "m2.json").string(), (dir / kName).string()},
                           to_hex(other.public_key));
  EXPECT_EQ(ok, "CLIENT OK kelo-client.jar (1.0)");
}

}  // namespace
}  // namespace kelo
