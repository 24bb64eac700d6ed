// Each kind of failure reaches the window with the tag of its kind, along the
// real route: the install's own steps on a real folder against the real TLS
// peer, the peer's signed refusals, a download cut short, and a port nobody
// listens on. The outdated-launcher refusal alone offers the update.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/account.hpp"
#include "core/sha256.hpp"
#include "install/download_peer.hpp"
#include "install/install.hpp"
#include "protocol/refusals.hpp"
#include "protocol/version.hpp"
#include "support/process.hpp"
#include "ui_support.hpp"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

// TOKEN goes into the install task as the session's token. JAR_TICKET is the name the peer keeps
// the jar under and the "dl" value of the prepare answer, so those two must agree.
const std::string TOKEN(64, 'a');
const std::string JAR_TICKET(64, 'c');

// Each test gets its own folder, jar and peer. Members are built in declaration order and
// destroyed in reverse: mods needs dir before it, and the folder is removed only after the peer
// has gone.
class FailureKinds : public ::testing::Test {
 protected:
  // The folder must exist before ticket() runs, because the ticket carries a fingerprint computed
  // from it.
  void SetUp() override {
    fs::create_directories(mods);
    peer.add_file(JAR_TICKET, {jar, std::nullopt, std::nullopt});
    answer_with(ticket());
  }

  // A prepare answer that matches this launcher, folder and jar; rows spoil one field or replace
  // the whole. Every value is a string, even "ok" and the size, which is "65536" here.
  nlohmann::json ticket() const {
    return nlohmann::json{{"ok", "true"},
                          {"channel", "official"},
                          {"launcher", std::string(LAUNCHER_VERSION)},
                          {"installFp", install_fingerprint(mods)},
                          {"dl", JAR_TICKET},
                          {"sha256", sha256_hex(jar)},
                          {"size", std::to_string(jar.size())},
                          {"filename", "kelo-1.21.jar"}};
  }

  void answer_with(nlohmann::json data) {
    // The handler runs on the server's thread after this call has returned, so it holds its own
    // copy of data. Setting it again replaces the previous answer. Refusals are signed too and go
    // out with status 200.
    peer.server().handle("POST", DownloadPeer::PREPARE,
                         [this, data](const RecordedRequest&) { return peer.signer().signed_reply(data); });
  }

  // The window's operations on `client`, the install's real steps.
  static ui::TaskOperations operations(ApiClient& client) {
    // The lambdas keep a reference to client, so it must outlive the returned operations.
    ui::TaskOperations ops;
    ops.login = [&client](std::string_view user,
                          std::string_view password) -> std::expected<ui::LoginOutcome, Failure> {
      auto session = kelo::login(client, user, password);
      // The failure is passed on whole, so its kind survives up to the window.
      if (!session) return std::unexpected(std::move(session.error()));
      return ui::LoginOutcome{SecretText(session->token), session->versions};
    };
    ops.open_install_place = [](const fs::path& folder) { return open_install_place(folder); };
    ops.install_client = [&client](std::string_view token, std::string_view version, const InstallPlace& place,
                                   const ProgressSink& progress) {
      return install_client(client, token, version, place, progress);
    };
    return ops;
  }

  // Runs the task as a worker does and applies what it sent to the window.
  ui::AppState run(const ui::TaskOperations& ops, ui::Task task) {
    // run_task is called on this thread and its results are applied afterwards, so the returned
    // state already shows the outcome. The busy flag is set as for a task under way.
    auto state = make_state();
    state.busy = true;
    ui::run_task(ui::TaskContext{state.results_tx, ui::GuiHandle()}, ops, std::move(task));
    ui::apply_results(state, ui::Clock::now());
    return state;
  }

  ui::AppState install(ApiClient& client) {
    return run(operations(client), ui::InstallTask{SecretText(TOKEN), "1.21", mods.string(), false});
  }

  TempDir dir;
  fs::path mods = dir.path() / "game" / "mods";
  std::string jar = pattern_bytes(64 * 1024, 7);
  DownloadPeer peer;
  TestProfile peer_profile = test_profile();
};

TEST_F(FailureKinds, EachKindReachesTheWindowWithItsTag) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string status;
    bool update_offered = false;
  };
  // The ticket's filename plus ".partial". A directory of that name makes creating the download
  // file fail.
  const std::string partial = (mods / "kelo-1.21.jar.partial").string();
  const std::vector<Row> rows = {
      // Nothing in its words was in a list of local messages, and the
      // install's suffix holds "重新登录": it once showed as an expired session.
      {"local: the download file cannot be made", [&] { fs::create_directory(partial); },
       "[错误] 安装失败: 无法创建下载文件: 文件已存在: " + partial + " · 请重新登录后重试"},
      {"server: a signed refusal keeps its keyword tag",
       [&] {
         answer_with({{"ok", "false"}, {"msg", "账号已被封禁"}});
       },
       "[封禁] 安装失败: [封禁] 账号已被封禁 · 请重新登录后重试"},
      {"server: a refusal that only quotes the outdated launcher's text",
       [&] {
         // The prefix makes the message differ from the constant. Its text still earns the session
         // tag, but no update is offered, so the offer cannot hang on the tag or on a mere
         // substring.
         answer_with({{"ok", "false"}, {"msg", "注意: " + std::string(refusals::LAUNCHER_TOO_OLD)}});
       },
       "[会话] 安装失败: [错误] 注意: " + std::string(refusals::LAUNCHER_TOO_OLD) + " · 请重新登录后重试"},
      {"launcher too old: a ticket for another launcher offers the update",
       [&] {
         // The ticket is properly signed and differs only in its launcher version, so the launcher
         // itself turns it down. That is why the expected text lacks the inner error tag of the
         // server's refusals.
         auto bent = ticket();
         bent["launcher"] = "0.0.1";
         answer_with(bent);
       },
       "[会话] 安装失败: " + std::string(refusals::LAUNCHER_TOO_OLD) + " · 请重新登录后重试", true},
      {"launcher too old: the refusal offers the update",
       [&] {
         answer_with({{"ok", "false"}, {"msg", std::string(refusals::LAUNCHER_TOO_OLD)}});
       },
       "[会话] 安装失败: [错误] " + std::string(refusals::LAUNCHER_TOO_OLD) + " · 请重新登录后重试", true},
      {"network: the download ends short",
       [&] { peer.bend([](Reply& reply, const RecordedRequest&, int) { reply.body.resize(reply.body.size() / 2); }); },
       "[网络] 安装失败: 下载文件不完整，请重试 · 请重新登录后重试"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the previous row before arranging this one: the normal ticket, an unbent peer and no
    // partial file. Otherwise the directory made by the first row would make every later install
    // fail the same way.
    answer_with(ticket());
    peer.bend(nullptr);
    fs::remove_all(partial);
    row.arrange();
    const ui::AppState state = install(peer.client());
    EXPECT_EQ(state.status, row.status);
    EXPECT_TRUE(state.status_is_error);
    // Checked in every row, so a failure of another kind that offered the update would show up
    // here.
    EXPECT_EQ(state.update_required, row.update_offered);
  }
}

TEST_F(FailureKinds, NobodyListeningIsANetworkFailure) {
  // The server takes a free port and closes it at the end of the inner block. Only its address is
  // kept, which now leads to a port without a listener.
  std::string origin;
  {
    const TlsServer gone({peer_profile.certificate.cert, peer_profile.certificate.key});
    origin = gone.origin();
  }
  auto client = make_api_client({origin + "/authapi", peer_profile.certificate.sha256, peer_profile.public_key_hex});
  ASSERT_TRUE(client) << client.error();
  const ui::AppState state = run(operations(**client), ui::LoginTask{"alice", SecretText("password")});
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(state.status.starts_with("[网络] 连接服务器失败: ")) << state.status;
  EXPECT_FALSE(state.update_required);
}

}  // namespace
}  // namespace kelo::test
