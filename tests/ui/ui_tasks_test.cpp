// The result queue's drop and wait rules, notify, and the task body: one
// outcome then Done, the wrapped failure texts, the abnormal-end guard and
// the worker thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <stdexcept>

#include "ui/model/actions.hpp"
#include "ui/model/texts.hpp"
#include "ui/tasks/result_queue.hpp"
#include "ui/tasks/tasks.hpp"
#include "ui_support.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

// Flattens each result into one string so that a test can compare a whole run as a plain list,
// order included. The alternatives are told apart at compile time, and one without a branch here
// adds no entry, so the list can be shorter than the results. A new result kind needs its own
// branch before a test can notice it.
std::vector<std::string> kinds(const std::vector<ui::TaskResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ui::Status>) out.push_back("Status " + v.text);
          if constexpr (std::is_same_v<T, ui::Registered>) out.push_back("Registered " + v.message);
          if constexpr (std::is_same_v<T, ui::LoggedIn>) out.push_back("LoggedIn " + std::string(v.token.view()));
          if constexpr (std::is_same_v<T, ui::InstallFinished>) out.push_back("InstallFinished " + v.file_name);
          if constexpr (std::is_same_v<T, ui::Progress>) out.push_back("Progress " + std::to_string(v.percent));
          if constexpr (std::is_same_v<T, ui::Failed>) out.push_back("Failed " + v.failure.message);
          if constexpr (std::is_same_v<T, ui::Done>) out.push_back("Done");
        },
        r);
  }
  return out;
}

// Nobody reads the queue while the 70 reports go in, so this loop returns only because a Progress
// that finds no room is dropped. Reports 0 to 63 fill the 64 places and 64 to 69 are lost. With
// the Failed and Done sent afterwards, 66 results arrive.
TEST(ResultQueue, ProgressIsDroppedWhenFullOtherResultsWaitForRoom) {
  auto [tx, rx] = ui::make_result_queue();
  RepaintCounter repaints;
  ui::TaskContext context{tx, repaints.handle()};
  for (std::uint32_t i = 0; i < 70; ++i) ui::notify(context, ui::Progress{"p", i});
  EXPECT_EQ(repaints.count->load(), 70);  // a repaint after every report, sent or dropped

  // These two sends must wait for room, so they run on a second thread while this one plays the
  // window. The lambda uses context by reference, so it has to finish before the test returns.
  auto outcome = std::async(std::launch::async, [&] {
    ui::notify(context, ui::Failed{{FailureKind::Local, "boom"}});
    ui::notify(context, ui::Done{});
  });
  EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);  // the queue is full

  std::vector<ui::TaskResult> seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Taking results out is what lets the blocked sender go on. Done is sent last, so looking at the
  // newest entry is enough to know that everything has arrived; the deadline ends the loop if it
  // never comes.
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& r : rx.take_all()) seen.push_back(std::move(r));
    if (!seen.empty() && std::holds_alternative<ui::Done>(seen.back())) break;
    std::this_thread::sleep_for(1ms);
  }
  outcome.get();
  const auto names = kinds(seen);
  ASSERT_EQ(names.size(), 66u);
  EXPECT_EQ(names[0], "Progress 0");
  EXPECT_EQ(names[63], "Progress 63");  // 64 kept, the rest dropped
  EXPECT_EQ(names[64], "Failed boom");
  EXPECT_EQ(names[65], "Done");
}

// With a capacity of 2, the two sends fill the queue. From then on offer gives up at once with
// false, while send waits. Destroying the receiver must wake that waiting send with false, or a
// worker would hang after the window has closed.
TEST(ResultQueue, NothingIsDeliveredOrAwaitedOnceTheUiIsGone) {
  auto [tx, rx] = ui::make_result_queue(2);
  EXPECT_TRUE(tx.send(ui::Done{}));
  EXPECT_TRUE(tx.send(ui::Done{}));
  EXPECT_FALSE(tx.offer(ui::Progress{"x", 1}));
  // The lambda holds its own copy of the sender, so this also checks that a copy shares the queue
  // and learns that the receiver is gone.
  auto blocked = std::async(std::launch::async, [sender = tx] { return sender.send(ui::Done{}); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(rx); }  // the window closes
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(tx.send(ui::Done{}));
  EXPECT_FALSE(tx.offer(ui::Progress{"x", 1}));
}

// Runs one task body on this thread and returns what it sent.
std::vector<std::string> run(ui::Task task, const ui::TaskOperations& ops) {
  // The queue is read only after run_task has returned on this same thread. A body that sent more
  // than 64 results that wait for room would therefore block forever here; the tasks in these
  // tests send three at most.
  auto [tx, rx] = ui::make_result_queue();
  ui::run_task(ui::TaskContext{tx, ui::GuiHandle()}, ops, std::move(task));
  return kinds(rx.take_all());
}

TEST(TaskBody, OutcomesAndWrappedFailures) {
  auto calls = std::make_shared<Calls>();
  auto ok = recording_operations(calls);

  // Each variant is a copy of the working operations with one step replaced, so a row's result
  // differs only because of that step.
  auto client_fails = *ok;
  client_fails.install_client = [](std::string_view, std::string_view, const InstallPlace&,
                                   const ProgressSink& progress) -> std::expected<std::filesystem::path, Failure> {
    // Reported before the failure, so the row also shows that earlier progress stays in front of
    // the Failed result.
    progress(10, "下载");
    return fail(FailureKind::Local, "磁盘已满");
  };
  auto fonts_fail = *ok;
  fonts_fail.install_game_fonts = [](const InstallPlace&,
                                     const ProgressSink&) -> std::expected<std::filesystem::path, Failure> {
    return fail(FailureKind::Network, "校验失败");
  };
  auto no_name = *ok;
  no_name.install_client = [](std::string_view, std::string_view, const InstallPlace&,
                              const ProgressSink&) -> std::expected<std::filesystem::path, Failure> {
    // The root path has an empty filename(), so the finished result carries an empty name and
    // kinds() yields "InstallFinished " with its trailing space.
    return std::filesystem::path("/");
  };

  // The row keeps a function that builds the task instead of the task itself: filling the vector
  // from a braced list copies the rows, and this way no task is copied with them.
  struct Row {
    const char* name;
    const ui::TaskOperations* ops;
    std::function<ui::Task()> task;
    std::vector<std::string> sent;
  };
  const std::vector<Row> rows = {
      {"install",
       ok.get(),
       [] {
         return ui::InstallTask{SecretText("t"), "1.21.11", "/m", true};
       },
       {"InstallFinished kelo-1.21.11.jar", "Done"}},
      {"install without fonts",
       &fonts_fail,
       [] {
         // Run with the operations whose font step fails: success here proves that the font step
         // is skipped when the flag is false.
         return ui::InstallTask{SecretText("t"), "1.21.11", "/m", false};
       },
       {"InstallFinished kelo-1.21.11.jar", "Done"}},
      {"client fails",
       &client_fails,
       [] {
         return ui::InstallTask{SecretText("t"), "1.21.11", "/m", true};
       },
       {"Progress 10", "Failed 安装失败: 磁盘已满 · 请重新登录后重试", "Done"}},
      {"fonts fail after the client",
       &fonts_fail,
       [] {
         // The installed client gets no InstallFinished of its own. A task sends one outcome, so
         // the Failed text has to say that the client is in place and only the fonts are missing.
         return ui::InstallTask{SecretText("t"), "1.21.11", "/m", true};
       },
       {"Failed 客户端已安装；字体未完成: 校验失败 · 可单独重试“下载 / 修复字体”", "Done"}},
      {"jar path without a file name",
       &no_name,
       [] {
         return ui::InstallTask{SecretText("t"), "1.21.11", "/m", false};
       },
       {"InstallFinished ", "Done"}},
      {"fonts only",
       ok.get(),
       [] { return ui::FontsOnlyTask{"/m"}; },
       {"Status Anthropic Serif 及中文回退字体已安装 · 重启游戏生效", "Done"}},
      {"fonts only fails",
       &fonts_fail,
       [] { return ui::FontsOnlyTask{"/m"}; },
       {"Failed 字体未完成: 校验失败 · 关闭游戏后可单独重试", "Done"}},
      {"login fails",
       ok.get(),
       [] {
         // The recording login refuses, and its message arrives without the prefix and suffix that
         // the install steps add.
         return ui::LoginTask{"a", SecretText("p")};
       },
       {"Failed 用户名或密码错误", "Done"}},
      {"sign-up",
       ok.get(),
       [] {
         return ui::SignUpTask{"a", SecretText("p")};
       },
       {"Registered 注册成功", "Done"}},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.task(), *row.ops), row.sent) << row.name;
}

// The tag a player sees for an install failure comes from its kind: one on
// this machine is an error of its own and one of the network a network
// failure, whatever words they hold (the install's own suffix says "重新登录");
// only the server's answers keep the keyword tags.
TEST(FailureText, TheKindChoosesTheTag) {
  struct Row {
    FailureKind kind;
    std::string message;
    std::string shown;
  };
  const std::string LOCK_BUSY =
      "安装目录正在使用或无法锁定，请稍后重试: lock acquisition failed because the operation would block";
  // Local and Network rows hold words such as "锁定" and "重新登录" that must not change their tag. In
  // the Server row the message speaks of too many attempts while the suffix asks for a new login,
  // and the tag must still be "[限流]".
  const std::vector<Row> rows = {
      {FailureKind::Local, LOCK_BUSY, "[错误] 安装失败: " + LOCK_BUSY + " · 请重新登录后重试"},
      {FailureKind::Local, "无法锁定安装目录: 权限不足: /g/mods/.brackenloft-install.lock",
       "[错误] 安装失败: 无法锁定安装目录: 权限不足: /g/mods/.brackenloft-install.lock · 请重新登录后重试"},
      {FailureKind::Local, "无法使用安装目录: 不是文件夹: /g/file",
       "[错误] 安装失败: 无法使用安装目录: 不是文件夹: /g/file · 请重新登录后重试"},
      // Local failures that no list of words knew: the suffix's "重新登录"
      // once made them expired sessions.
      {FailureKind::Local, "写入失败: No space left on device: /g/mods/kelo-1.21.jar.partial",
       "[错误] 安装失败: 写入失败: No space left on device: /g/mods/kelo-1.21.jar.partial · 请重新登录后重试"},
      {FailureKind::Local, "无法创建下载文件: 文件已存在: /g/mods/kelo-1.21.jar.partial",
       "[错误] 安装失败: 无法创建下载文件: 文件已存在: /g/mods/kelo-1.21.jar.partial · 请重新登录后重试"},
      {FailureKind::Local, "安装后完整性复核失败，已删除可疑文件，请重试",
       "[错误] 安装失败: 安装后完整性复核失败，已删除可疑文件，请重试 · 请重新登录后重试"},
      {FailureKind::Network, "连接服务器失败: Connection refused",
       "[网络] 安装失败: 连接服务器失败: Connection refused · 请重新登录后重试"},
      {FailureKind::Network, "下载文件不完整，请重试", "[网络] 安装失败: 下载文件不完整，请重试 · 请重新登录后重试"},
      {FailureKind::Server, "登录失败次数过多，账号已锁定，请 15 分钟后再试",
       "[限流] 安装失败: 登录失败次数过多，账号已锁定，请 15 分钟后再试 · 请重新登录后重试"},
      {FailureKind::LauncherTooOld, "[错误] 下载通道与当前登录器版本不匹配，请更新登录器后重试",
       "[会话] 安装失败: [错误] 下载通道与当前登录器版本不匹配，请更新登录器后重试 · 请重新登录后重试"},
  };
  // Takes the two steps a real failure goes through: step_failure puts the prefix and suffix round
  // the message, then failure_status sets the tag in front. The kind has to survive the first step
  // for the second to choose by it.
  for (const Row& row : rows) {
    EXPECT_EQ(ui::failure_status(ui::step_failure(ui::text::INSTALL_FAILED_PREFIX, {row.kind, row.message},
                                                  ui::text::INSTALL_FAILED_SUFFIX)),
              row.shown)
        << row.message;
  }
}

// A folder that fails its check before the install gives the login token
// back, so the next click needs no new login.
TEST(TaskBody, AFolderRefusedBeforeTheInstallKeepsTheToken) {
  auto calls = std::make_shared<Calls>();
  auto ops = *recording_operations(calls);
  ops.open_install_place = [](const std::filesystem::path& mods) -> std::expected<InstallPlace, Failure> {
    return fail(FailureKind::Local, "无法使用安装目录: 不是文件夹: " + mods.string());
  };
  auto state = make_state();
  state.screen = ui::Screen::Main;
  state.install_dir = "/g/file/mods";
  state.login_token.emplace("token");
  state.versions = {"1.21.11"};
  ui::TaskContext context{state.results_tx, ui::GuiHandle()};
  // Runs on this thread, so the results wait in the state's own queue until apply_results takes
  // them.
  ui::run_task(context, ops, ui::InstallTask{SecretText("token"), "1.21.11", "/g/file/mods", true});
  // Cleared after the run but before the results are applied, so a token found afterwards can only
  // have come back through the result.
  state.login_token.reset();
  ui::apply_results(state, ui::Clock::now());
  ASSERT_TRUE(state.login_token.has_value());
  EXPECT_EQ(state.login_token->view(), "token");
  // The text has no "请重新登录后重试" at its end, unlike other install failures, because the token is
  // still there to be used.
  EXPECT_EQ(state.status, "[错误] 安装失败: 无法使用安装目录: 不是文件夹: /g/file/mods");
  EXPECT_TRUE(calls->entries().empty()) << "the install ran";
}

TEST(TaskBody, AFaultInsideTheOperationStillEndsWithDone) {
  ui::TaskOperations ops;
  ops.login = [](std::string_view, std::string_view) -> std::expected<ui::LoginOutcome, Failure> {
    throw std::runtime_error("internal fault");
  };
  // The install opens its folder before it calls install_client, so this has to succeed for the
  // throw below to be reached.
  ops.open_install_place = [](const std::filesystem::path&) -> std::expected<InstallPlace, Failure> {
    return InstallPlace{};
  };
  ops.install_client = [](std::string_view, std::string_view, const InstallPlace&,
                          const ProgressSink& progress) -> std::expected<std::filesystem::path, Failure> {
    progress(5, "准备");
    // An int is not a std::exception, so the guard must catch any thrown type. In both cases the
    // player gets the same general text, without "internal fault", and Done still follows to clear
    // busy.
    throw 42;
  };
  EXPECT_EQ(run(ui::LoginTask{"a", SecretText("p")}, ops),
            (std::vector<std::string>{"Failed 操作意外中断，请重试；安装操作需重新登录。", "Done"}));
  EXPECT_EQ(run(ui::InstallTask{SecretText("t"), "v", "/m", true}, ops),
            (std::vector<std::string>{"Progress 5", "Failed 操作意外中断，请重试；安装操作需重新登录。", "Done"}));
}

TEST(SpawnTask, RunsOnANamedDetachedWorkerAndRequestsRepaints) {
  auto calls = std::make_shared<Calls>();
  auto ops = std::make_shared<ui::TaskOperations>(*recording_operations(calls));
  ops->login = [calls](std::string_view, std::string_view) -> std::expected<ui::LoginOutcome, Failure> {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    calls->thread_name = name;
    return ui::LoginOutcome{SecretText("tok"), {"1.21.1", "1.21.11"}};
  };
  RepaintCounter repaints;
  auto state = make_state(ops, repaints.handle());
  state.login_username = "alice";
  state.login_password.assign("pw");
  ui::start_login(state);
  wait_until_idle(state);
  // Linux keeps at most 15 characters of a thread name plus the terminating zero, hence the cut.
  // The worker writes thread_name without taking the Calls mutex, so it may be read only after
  // wait_until_idle has seen Done.
  EXPECT_EQ(calls->thread_name, std::string(ui::WORKER_THREAD_NAME).substr(0, 15));
  EXPECT_GE(repaints.count->load(), 2);  // after the outcome and after Done
  ASSERT_TRUE(state.login_token.has_value());
  EXPECT_EQ(state.login_token->view(), "tok");
  // The login returned these in the opposite order; applying the outcome puts the newest version
  // first.
  EXPECT_EQ(state.versions, (std::vector<std::string>{"1.21.11", "1.21.1"}));
}

// The launcher's own update in the window: an install refused as coming from
// an outdated launcher offers it, and the update's outcomes.
TEST(LauncherUpdate, OfferedAfterAnOutdatedLauncherRefusalAndItsOutcomes) {
  auto state = make_state();
  EXPECT_FALSE(ui::update_offered(state));
  ui::apply_result(
      state,
      ui::Failed{{FailureKind::LauncherTooOld, "安装失败: [错误] 下载通道与当前登录器版本不匹配，请更新登录器后重试"}},
      ui::Clock::now());
  EXPECT_TRUE(ui::update_offered(state));
  ui::apply_result(state, ui::UpdateChecked{std::nullopt, true}, ui::Clock::now());
  EXPECT_TRUE(state.update_check_failed);

  // The outcome has three forms: a version means that the update was installed and started, an
  // empty optional that nothing newer exists, and a Failure that it went wrong. The empty one
  // reads "登录器已是最新版本" after an ordinary check but becomes an error when the server required an
  // update.
  struct Row {
    const char* name;
    std::expected<std::optional<std::string>, Failure> outcome;
    std::string status;
    bool closes;
    bool required = false;  // offered after a refusal, not by the check
  };
  const std::vector<Row> rows = {
      {"updated", std::optional<std::string>("1.2.6"), "登录器已更新到 1.2.6 · 新版本已启动", true},
      {"already current", std::optional<std::string>(), "登录器已是最新版本", false},
      {"failed", fail(FailureKind::Local, "新版本登录器启动失败（退出码 1），已恢复原登录器"),
       "[错误] 登录器更新失败: 新版本登录器启动失败（退出码 1），已恢复原登录器", false},
      // The server asks for a newer launcher than it publishes: only its
      // operator can help, and the player is told so.
      {"required but none newer published", std::optional<std::string>(),
       "[错误] 服务器要求更新登录器，但尚未发布更新的版本，请联系服务器运营方", false, true},
      {"required and published", std::optional<std::string>("1.2.6"), "登录器已更新到 1.2.6 · 新版本已启动", true,
       true},
  };
  for (const Row& row : rows) {
    auto ops = std::make_shared<ui::TaskOperations>();
    // The worker thread uses the row by reference. It is an element of rows, which outlives the
    // loop, and the wait below lets the task finish before the next row starts.
    ops->update_launcher = [&row](const ProgressSink& progress) {
      // Leaves a report in between, which the final status has to replace.
      progress(50, "登录器 1.2.6 · 下载中");
      return row.outcome;
    };
    auto running = make_state(ops);
    if (row.required) {
      running.update_required = true;
    } else {
      running.update_offer = "1.2.6";
    }
    ui::start_launcher_update(running);
    // Cannot race with a fast worker: busy is cleared only when Done is applied, and that happens
    // on this thread inside wait_until_idle.
    EXPECT_TRUE(running.busy) << row.name;
    wait_until_idle(running);
    EXPECT_EQ(running.status, row.status) << row.name;
    // The window may close only when a new launcher has started; after a failure or with nothing
    // newer it has to stay open to show the status.
    EXPECT_EQ(running.close_requested, row.closes) << row.name;
    EXPECT_FALSE(running.busy) << row.name;
  }
}

}  // namespace
}  // namespace kelo::test
