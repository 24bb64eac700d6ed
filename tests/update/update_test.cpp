// The launcher's own update against the real TLS test peer: which answers are
// an update at all (newer only, every member checked, the signature by the
// trusted key), and the install beside a launcher file in a fresh folder:
// verified download, resume after a cut, swap, start with its report, and the
// old file put back whenever the new launcher does not come up as the offered
// version. The "new launchers" here are small shell programs that report a
// version through the channel they are given (descriptor 3), exit at once,
// or never report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/sha256.hpp"
#include "platform/file.hpp"
#include "protocol/refusals.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tls_server.hpp"
#include "support/update_hooks.hpp"
#include "update/update.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::entries;
using test::mode_of;
using test::read_file;
using test::RecordedRequest;
using test::Reply;
using test::TempDir;
using test::write_file;

const std::string OLD_PROGRAM = "#!/bin/sh\necho old launcher\n";

// A shell program of about 300 KB (a long comment), so that a download can be
// cut in its middle; `body` runs first.
std::string new_program(const std::string& body) {
  std::string text = "#!/bin/sh\n" + body + "\nexit 0\n";
  for (int i = 0; i < 5000; ++i) text += "# padding line " + std::to_string(i) + " ......................\n";
  return text;
}
const std::string REPORTS = new_program("printf 1.2.6 >&3");
const std::string EXITS_1 = new_program("exit 1");
const std::string SILENT = new_program("exec sleep 30");
// Reports, but as another version than the one it was published as.
const std::string REPORTS_1_2_5 = new_program("printf 1.2.5 >&3");
// Ends well without reporting, while a program it started keeps the channel.
const std::string LEAVES_A_CHILD = new_program("sleep 5 &");

// What a successful update leaves beside the program: the kept launcher, the
// lock and the record that lets a proved start remove the kept one.
const std::vector<std::string> AFTER_UPDATE = {"kelo", "kelo.old", "kelo.update.lock", "kelo.update.trial"};

class Update : public ::testing::Test {
 public:
  Update()
      : profile(test::test_profile()),
        signer(test::TestSigner::from_file(profile.signing_key)),
        server({profile.certificate.cert, profile.certificate.key}) {
    auto made = make_api_client({server.origin() + "/authapi", profile.certificate.sha256, profile.public_key_hex});
    if (!made) throw std::runtime_error(made.error());
    client = *made;
    fs::create_directories(folder);
    write_file(program, OLD_PROGRAM);
    fs::permissions(program, static_cast<fs::perms>(0751));
  }

  // Publishes `content` as version `version`: the signed answer and the file
  // at its path, served whole or from a Range offset. `cut` cuts the answers
  // to requests without a Range after that many bytes; `declared` is the size
  // the answer states (the content's own by default).
  void publish(const std::string& version, const std::string& content, std::optional<std::uint64_t> declared = {},
               std::optional<std::uint64_t> cut = {}) {
    served = content;
    const std::string sha = sha256_hex(content);
    path = "/files/launcher/" + sha + "/kelo";
    offer = {{"ok", "true"},       {"version", version},
             {"filename", "kelo"}, {"size", std::to_string(declared.value_or(content.size()))},
             {"sha256", sha},      {"path", path}};
    server.reply("POST", "/authapi/api/launcher", signer.signed_reply(offer));
    server.handle("GET", path, [this, cut](const RecordedRequest& request) {
      Reply reply;
      reply.headers = {{"ETag", "\"launcher\""}};
      std::uint64_t offset = 0;
      if (auto range = request.header("Range")) {
        offset = std::stoull(range->substr(6));
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                        std::to_string(served.size() - 1) + "/" +
                                                        std::to_string(served.size()));
      } else if (cut) {
        reply.cut_after = *cut;
      }
      reply.body = served.substr(offset);
      return reply;
    });
  }

  std::expected<void, std::string> install(std::chrono::milliseconds deadline = 10s) {
    auto checked = check_launcher_update(*client);
    if (!checked) return std::unexpected(std::move(checked.error().message));
    if (!*checked) return std::unexpected(std::string("no update offered"));
    UpdateOptions options;
    options.start_deadline = deadline;
    auto done = install_launcher_update(*client, **checked, program, options, nullptr);
    if (!done) return std::unexpected(done.error().text);
    return {};
  }

  std::vector<RecordedRequest> file_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  TempDir temp;
  fs::path folder = temp / "launcher";
  fs::path program = folder / "kelo";
  test::TestProfile profile;
  test::TestSigner signer;
  test::TlsServer server;
  std::shared_ptr<ApiClient> client;
  std::string served;
  std::string path;
  nlohmann::json offer;
};

TEST(UpdateVersions, OnlyAStrictlyNewerReleaseNumberIsAnUpdate) {
  struct Row {
    const char* offered;
    const char* running;
    bool newer;
  };
  const Row rows[] = {
      {"1.2.6", "1.2.5", true},    {"1.10.0", "1.9.9", true}, {"2", "1.99.99", true},        {"1.2.5", "1.2.5", false},
      {"1.2.5.0", "1.2.5", false}, {"1.2.4", "1.2.5", false}, {"1.2.6-rc1", "1.2.5", false}, {"", "1.2.5", false},
      {"v1.3", "1.2.5", false},    {"1..3", "1.2.5", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_newer_launcher(row.offered, row.running), row.newer) << row.offered << " vs " << row.running;
  }
}

TEST_F(Update, AnswersThatAreNoUpdate) {
  // Equal, older or malformed versions are no update, whatever else is sent.
  for (const char* version : {"1.2.5", "1.2.4", "0.9", "1.2.6-rc1", "", "1.2.6 "}) {
    publish(version, REPORTS);
    auto checked = check_launcher_update(*client);
    ASSERT_TRUE(checked) << version << ": " << checked.error().message;
    EXPECT_FALSE(checked->has_value()) << version;
  }
  // No launcher published for the platform: a signed refusal, and no update.
  server.reply("POST", "/authapi/api/launcher",
               signer.signed_reply({{"ok", "false"}, {"msg", std::string(refusals::NO_LAUNCHER)}}, 404));
  auto none = check_launcher_update(*client);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
  const auto asked = server.requests().back();
  EXPECT_EQ(asked.body, "platform=linux-x86_64");
}

TEST_F(Update, NewerAnswersWithABadMemberAreRefused) {
  struct Row {
    const char* member;
    std::string value;
    std::string message;
  };
  const std::string bad_info = "下载校验信息无效，请联系管理员";
  const std::vector<Row> rows = {
      {"sha256", std::string(63, 'a'), bad_info},
      {"sha256", std::string(64, 'g'), bad_info},
      {"size", "0", bad_info},
      {"size", "-5", bad_info},
      {"size", "536870913", bad_info},
      {"size", "12 KB", bad_info},
      {"filename", "../kelo", "登录器更新信息无效: filename"},
      {"filename", "bin/kelo", "登录器更新信息无效: filename"},
      {"filename", "", "登录器更新信息无效: filename"},
      {"path", "/files/fonts/kelo", "登录器更新信息无效: path"},
      {"path", "/files/launcher/../../etc/passwd", "登录器更新信息无效: path"},
      {"path", "/files/launcher/", "登录器更新信息无效: path"},
      {"path", "https://elsewhere.example/files/launcher/a/kelo", "登录器更新信息无效: path"},
      {"path", "/files/launcher/a//kelo", "登录器更新信息无效: path"},
      {"path", "/files/launcher/a/kelo?x=1", "登录器更新信息无效: path"},
  };
  publish("1.2.6", REPORTS);
  for (const Row& row : rows) {
    nlohmann::json bent = offer;
    bent[row.member] = row.value;
    server.reply("POST", "/authapi/api/launcher", signer.signed_reply(bent));
    auto checked = check_launcher_update(*client);
    ASSERT_FALSE(checked) << row.member << "=" << row.value;
    EXPECT_EQ(checked.error().message, row.message) << row.member << "=" << row.value;
  }
}

TEST_F(Update, AnAnswerSignedByAnotherKeyIsRefused) {
  publish("1.2.6", REPORTS);
  const test::TestSigner other(std::string(64, '7'));
  server.reply("POST", "/authapi/api/launcher", other.signed_reply(offer));
  auto checked = check_launcher_update(*client);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "响应签名校验失败：连接可能被劫持");
  EXPECT_TRUE(file_requests().empty());
}

TEST_F(Update, InstallsStartsAndKeepsTheMode) {
  publish("1.2.6", REPORTS);
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(program), REPORTS);
  EXPECT_EQ(mode_of(program), 0751u);
  EXPECT_EQ(entries(folder), AFTER_UPDATE);
  EXPECT_EQ(read_file(folder / "kelo.old"), OLD_PROGRAM);
  EXPECT_EQ(mode_of(folder / "kelo.old"), 0751u);
  EXPECT_TRUE(read_file(folder / "kelo.update.trial").starts_with("1.2.6 ")) << read_file(folder / "kelo.update.trial");
}

TEST_F(Update, ACutDownloadResumesWithARange) {
  publish("1.2.6", REPORTS, std::nullopt, 100'000);
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(program), REPORTS);
  const auto requests = file_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
}

TEST_F(Update, ADownloadCutForGoodIsResumedByTheNextAttempt) {
  publish("1.2.6", REPORTS, std::nullopt, 120'000);
  // Resumes within the attempt find the server gone.
  std::atomic<bool> down{true};
  server.handle("GET", path, [this, &down](const RecordedRequest& request) {
    Reply reply;
    reply.headers = {{"ETag", "\"launcher\""}};
    auto range = request.header("Range");
    if (!range) {
      reply.cut_after = 120'000;
      reply.body = served;
      return reply;
    }
    if (down) {
      reply.status = 503;
      return reply;
    }
    const std::uint64_t offset = std::stoull(range->substr(6));
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                    std::to_string(served.size() - 1) + "/" +
                                                    std::to_string(served.size()));
    reply.body = served.substr(offset);
    return reply;
  });
  auto first = install();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("下载中断: ")) << first.error();
  EXPECT_EQ(read_file(program), OLD_PROGRAM);
  EXPECT_EQ(fs::file_size(folder / "kelo.update.partial"), 120'000u);

  down = false;
  server.clear_requests();
  auto second = install();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(program), REPORTS);
  const auto requests = file_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=120000-");
  EXPECT_EQ(entries(folder), AFTER_UPDATE);
}

// Every failure before the swap leaves the launcher as it was.
TEST_F(Update, BadDownloadsLeaveTheLauncherUntouched) {
  struct Row {
    const char* name;
    std::function<void(Update&)> serve;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"tampered",
       [](Update& t) {
         t.publish("1.2.6", REPORTS);
         std::string tampered = REPORTS;
         tampered[tampered.size() / 2] ^= 0x20;
         t.served = tampered;
       },
       "文件校验失败（下载损坏或被篡改），请重试"},
      {"longer than declared", [](Update& t) { t.publish("1.2.6", REPORTS, REPORTS.size() - 10); },
       "下载文件超过声明大小，请重试"},
      {"shorter than declared", [](Update& t) { t.publish("1.2.6", REPORTS, REPORTS.size() + 10); },
       "下载文件不完整，请重试"},
  };
  for (const Row& row : rows) {
    row.serve(*this);
    auto done = install();
    ASSERT_FALSE(done) << row.name;
    EXPECT_EQ(done.error(), row.message) << row.name;
    EXPECT_EQ(read_file(program), OLD_PROGRAM) << row.name;
    EXPECT_EQ(mode_of(program), 0751u) << row.name;
    EXPECT_FALSE(fs::exists(folder / "kelo.old")) << row.name;
    for (const auto& name : entries(folder)) {
      // At most the resumable partial download and its record stay.
      EXPECT_TRUE(name == "kelo" || name == "kelo.update.lock" || name.starts_with("kelo.update.partial"))
          << row.name << ": " << name;
    }
    fs::remove(folder / "kelo.update.partial");
    fs::remove(folder / "kelo.update.partial.meta");
  }
}

// A new launcher that does not come up is replaced by the old one again.
TEST_F(Update, ANewLauncherThatDoesNotComeUpIsRolledBack) {
  struct Row {
    const char* name;
    const std::string* program;
    std::chrono::milliseconds deadline;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"exits at once", &EXITS_1, 10s, "新版本登录器启动失败（退出码 1），已恢复原登录器"},
      {"never reports", &SILENT, 1500ms, "新版本登录器未在限定时间内启动，已恢复原登录器"},
      {"reports another version", &REPORTS_1_2_5, 10s,
       "新版本登录器报告的版本是 1.2.5，而不是发布的 1.2.6（发布有误，请联系服务器运营方），已恢复原登录器"},
      // Answered when it ends, not when its child lets the channel go.
      {"ends without a report, leaving a child", &LEAVES_A_CHILD, 4s, "新版本登录器未报告启动便退出，已恢复原登录器"},
  };
  for (const Row& row : rows) {
    publish("1.2.6", *row.program);
    auto done = install(row.deadline);
    ASSERT_FALSE(done) << row.name;
    EXPECT_EQ(done.error(), row.message) << row.name;
    EXPECT_EQ(read_file(program), OLD_PROGRAM) << row.name;
    EXPECT_EQ(mode_of(program), 0751u) << row.name;
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"kelo", "kelo.update.lock"})) << row.name;
  }
}

// What a killed update leaves (its staged file under a name of its own, a
// temporary record of the download, the aside name) goes with the next one.
TEST_F(Update, LeftoversOfAKilledUpdateGo) {
  write_file(folder / "kelo.update.0123456789abcdef", "staged by a killed run");
  write_file(folder / "kelo.update.partial.meta.Xy12Ab.tmp", "{}");
  write_file(folder / "kelo.update.aside-00ff00ff00ff00ff", "moved aside");
  write_file(folder / "kelo.update.notes", "not the launcher's");  // another name: left alone
  publish("1.2.6", REPORTS);
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  auto want = AFTER_UPDATE;
  want.insert(want.begin() + 3, "kelo.update.notes");
  EXPECT_EQ(entries(folder), want);
}

// The file swapped in is the very file verified: another file put at the
// staged name between the check and the swap stops the update.
TEST_F(Update, AFileSwappedInForTheVerifiedOneStopsTheUpdate) {
  publish("1.2.6", REPORTS);
  const fs::path hold = temp / "hold";
  test::install_update_test_hooks();
  ::setenv("KELO_TEST_HOLD_STEP", ("verified:" + hold.string()).c_str(), 1);
  auto running = std::async(std::launch::async, [this] { return install(); });
  for (int i = 0; i < 1500 && !fs::exists(hold.string() + ".reached"); ++i) std::this_thread::sleep_for(20ms);
  ::unsetenv("KELO_TEST_HOLD_STEP");
  ASSERT_TRUE(fs::exists(hold.string() + ".reached"));
  fs::path staged;
  for (const auto& name : entries(folder)) {
    if (name.starts_with("kelo.update.") && name.size() == std::string("kelo.update.").size() + 16)
      staged = folder / name;
  }
  ASSERT_FALSE(staged.empty()) << "no staged file of the run";
  write_file(folder / "other", "#!/bin/sh\nprintf 1.2.6 >&3\n");
  fs::rename(folder / "other", staged);
  write_file(hold, "");
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "下载文件在替换前被改动，已停止更新，请重试");
  EXPECT_EQ(read_file(program), OLD_PROGRAM);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"kelo", "kelo.update.lock"}));
}

// Runs the launcher `command` names, handed a process that is a child of
// the test and lives until released: once the launcher is up and waiting
// for that process, `while_waiting` checks what holds meanwhile, then the
// process ends and the launcher's result is returned.
test::ProcessResult run_handed_a_waiting_process(const std::function<std::vector<std::string>(pid_t)>& command,
                                                 const std::function<void()>& while_waiting) {
  std::array<int, 2> pipe_ends{};
  EXPECT_EQ(::pipe2(pipe_ends.data(), O_CLOEXEC), 0);
  const pid_t handed = ::fork();
  if (handed == 0) {
    // Only calls that are safe after a fork: runs until the pipe closes.
    ::close(pipe_ends[1]);
    char byte = 0;
    while (::read(pipe_ends[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(pipe_ends[0]);
  auto run = std::async(std::launch::async, [&] { return test::run_process(command(handed)); });
  const bool waits = run.wait_for(1s) == std::future_status::timeout;
  EXPECT_TRUE(waits) << "the launcher did not wait for the process it was handed";
  while_waiting();
  ::close(pipe_ends[1]);
  auto result = run.get();
  ::waitpid(handed, nullptr, 0);
  return result;
}

// The hand-over of systems that cannot replace a running launcher's file (Wine;
// scripts/windows-test.sh runs it there whole): the new launcher, started
// from its staged name with the updating process's number, takes the
// program's name once that process has ended, and only when the update's
// record names that very file and its version. Here the test launcher of
// 1.2.6 is started so by hand; the "updating process" is a child of the test
// that ends when told.
class TakeOver : public ::testing::Test {
 protected:
  TakeOver() {
    fs::create_directories(folder);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test", program);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6", staged);
  }

  // Runs the staged launcher taking over from a process that ends once the
  // launcher waits for it.
  test::ProcessResult take_over() {
    return run_handed_a_waiting_process(
        [&](pid_t updater) {
          return std::vector<std::string>{staged.string(), "--take-over", std::to_string(updater), "--version"};
        },
        [&] { EXPECT_TRUE(fs::exists(staged)); });
  }

  TempDir temp;
  fs::path folder = temp / "app";
  fs::path program = folder / "kelo";
  fs::path staged = folder / "kelo.update.0123456789abcdef";
  fs::path record = folder / "kelo.update.handover";
};

TEST_F(TakeOver, OnlyTheLauncherTheUpdateAcceptedTakesTheProgramsName) {
  struct Row {
    const char* what;
    std::optional<std::string> record;
    const char* refusal;  // nullptr: it takes over
  };
  const std::vector<Row> rows = {
      {"accepted", "kelo.update.0123456789abcdef\n1.2.6 7 9\n", nullptr},
      {"no record", std::nullopt, "更新未接受此登录器，未接替"},
      {"another staged file", "kelo.update.fedcba9876543210\n1.2.6 7 9\n", "更新记录与此登录器不符，未接替"},
      {"another version", "kelo.update.0123456789abcdef\n1.2.7 7 9\n", "更新记录与此登录器不符，未接替"},
      {"no trial record", "kelo.update.0123456789abcdef\n", "更新记录与此登录器不符，未接替"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test", program);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6", staged);
    if (row.record) write_file(record, *row.record);
    const auto result = take_over();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "kelo 1.2.6\n");
    if (row.refusal == nullptr) {
      EXPECT_EQ(read_file(program), read_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6"));
      // The trial of the new version, with the kept file the update named.
      EXPECT_EQ(read_file(folder / "kelo.update.trial"), "1.2.6 7 9\n");
      EXPECT_EQ(entries(folder), (std::vector<std::string>{"kelo", "kelo.update.lock", "kelo.update.trial"}));
    } else {
      EXPECT_EQ(result.err, "新版本登录器未接替: " + std::string(row.refusal) + "\n");
      EXPECT_EQ(read_file(program), read_file(fs::path(KELO_BIN_DIR) / "kelo-test"));
      EXPECT_TRUE(fs::exists(staged));
      EXPECT_FALSE(fs::exists(folder / "kelo.update.trial"));
    }
  }
}

// A start of the program cleans what a take-over killed on the way left: the
// staged launcher and the record, and the trial record written for the new
// version while the rename had not happened (its staged file still there).
// Once the staged file has taken the name, the trial record is the program's.
TEST_F(TakeOver, AStartCleansWhatAnUnfinishedTakeOverLeft) {
  const std::string trial = "1.2.6 7 9\n";
  write_file(record, "kelo.update.0123456789abcdef\n" + trial);
  write_file(folder / "kelo.update.trial", trial);
  auto started = test::run_process({program.string(), "--version"});
  EXPECT_EQ(started.out, "kelo 1.2.5\n");
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"kelo", "kelo.update.lock"}));

  fs::remove(folder / "kelo.update.lock");
  write_file(record, "kelo.update.0123456789abcdef\n" + trial);
  write_file(folder / "kelo.update.trial", trial);
  started = test::run_process({program.string(), "--version"});
  EXPECT_EQ(started.out, "kelo 1.2.5\n");
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"kelo", "kelo.update.lock", "kelo.update.trial"}));

  // Nothing left by an update: nothing made, not even the lock.
  fs::remove(folder / "kelo.update.lock");
  fs::remove(folder / "kelo.update.trial");
  started = test::run_process({program.string(), "--version"});
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"kelo"}));
}

// The copy a rollback leaves where the program's file cannot be replaced
// while it runs: it waits for the rolling-back process (here a child of the
// test that ends when told), and renames the kept launcher onto the program
// only for the record that names this very copy and the files it found.
class FinishRollback : public ::testing::Test {
 public:
  FinishRollback() { make_files(); }

  void make_files() {
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6", program);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6", copy);
    fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test", kept);
    write_file(folder / "kelo.update.trial", "1.2.6 7 9\n");
  }

  static std::string identity(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  }

  std::string record_for(const std::string& copy_name) const {
    return copy_name + "\n" + identity(kept) + " " + identity(program) + "\n";
  }

  // Runs the copy finishing for a process that ends once the copy waits.
  test::ProcessResult finish() {
    return run_handed_a_waiting_process(
        [&](pid_t rolling_back) {
          return std::vector<std::string>{copy.string(), "--finish-rollback", std::to_string(rolling_back)};
        },
        [&] { EXPECT_EQ(read_file(program), read_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6")); });
  }

  TempDir temp;
  fs::path folder = temp / "app";
  fs::path program = folder / "kelo";
  fs::path kept = folder / "kelo.old";
  fs::path copy = folder / "kelo.update.finish-0123456789abcdef";
  fs::path record = folder / "kelo.update.rollback";
};

TEST_F(FinishRollback, OnlyTheRecordedFilesAreRolledBack) {
  struct Row {
    const char* what;
    std::function<void(FinishRollback&)> arrange;
    const char* refusal;  // nullptr: the kept launcher is back
  };
  const std::vector<Row> rows = {
      {"as recorded", [](FinishRollback& f) { write_file(f.record, f.record_for(f.copy.filename().string())); },
       nullptr},
      {"no record", [](FinishRollback&) {}, "恢复记录与此登录器不符，未作恢复"},
      {"another copy's record",
       [](FinishRollback& f) { write_file(f.record, f.record_for("kelo.update.finish-fedcba9876543210")); },
       "恢复记录与此登录器不符，未作恢复"},
      {"a malformed record", [](FinishRollback& f) { write_file(f.record, f.copy.filename().string() + "\n1 2 3\n"); },
       "恢复记录与此登录器不符，未作恢复"},
      {"the kept launcher replaced",
       [](FinishRollback& f) {
         write_file(f.record, f.record_for(f.copy.filename().string()));
         // Made beside it first, so that it is another file for sure.
         fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test", f.folder / "other");
         fs::rename(f.folder / "other", f.kept);
       },
       "登录器或旧版本在恢复前被改动，未作恢复，旧版本仍保存在 "},
      {"the program replaced",
       [](FinishRollback& f) {
         write_file(f.record, f.record_for(f.copy.filename().string()));
         fs::copy_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6", f.folder / "other");
         fs::rename(f.folder / "other", f.program);
       },
       "登录器或旧版本在恢复前被改动，未作恢复，旧版本仍保存在 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make_files();
    row.arrange(*this);
    const auto result = finish();
    if (row.refusal == nullptr) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, "已恢复旧版登录器: " + program.string() + "\n");
      EXPECT_EQ(read_file(program), read_file(fs::path(KELO_BIN_DIR) / "kelo-test"));
      // The trial is over; only the copy itself stays for a later start.
      EXPECT_EQ(entries(folder),
                (std::vector<std::string>{"kelo", "kelo.update.finish-0123456789abcdef", "kelo.update.lock"}));
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_TRUE(result.err.starts_with("恢复旧版本失败: " + std::string(row.refusal))) << result.err;
      EXPECT_EQ(read_file(program), read_file(fs::path(KELO_BIN_DIR) / "kelo-test-1.2.6"));
      EXPECT_TRUE(fs::exists(kept));
      EXPECT_TRUE(fs::exists(folder / "kelo.update.trial"));
    }
    // A later start removes the copy, and the record with it.
    (void)test::run_process({program.string(), "--version"});
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST_F(FinishRollback, WaitsForNoOtherUpdateAndRefusesBadArguments) {
  write_file(record, record_for(copy.filename().string()));
  {
    auto lock = platform::File::open_regular(folder / "kelo.update.lock", platform::OpenMode::CreateReadWrite);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->try_lock_exclusive());
    const auto result = finish();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("恢复旧版本失败: 另一个登录器正在更新或恢复此登录器")) << result.err;
    EXPECT_TRUE(fs::exists(kept));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--finish-rollback", "0"}, {"--finish-rollback", "12x"}, {"--finish-rollback", "1", "tab"}}) {
    std::vector<std::string> argv{copy.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = test::run_process(argv);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "恢复旧版本失败: 恢复参数无效\n");
  }
  EXPECT_TRUE(fs::exists(kept));
}
}  // namespace
}  // namespace kelo
