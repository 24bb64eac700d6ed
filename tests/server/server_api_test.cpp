// The account server over HTTPS, driven by a small client of our own: accounts,
// lock-out and bans, login tokens, download tickets, ranged downloads, fonts,
// hostile input, many clients at once and restarts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "protocol/contract.hpp"
#include "protocol/version.hpp"
#include "server_fixture.hpp"
#include "service/launchers.hpp"

namespace kelo::test {
namespace {

// Drives a running server through its HTTPS API and opens the storage beside it where an answer
// alone cannot show the state. Most tests follow one chain: sign up, log in for a token, trade the
// token for a ticket, then download with the ticket. Releases have to be published before the
// first login, since a server without any refuses logins. Lifetimes are tested by moving the
// test's clock instead of sleeping. Messages are compared word for word, so a change to the
// server's wording has to be made here as well.
constexpr const char* PASSWORD = "correct horse";
// Both fingerprints have the 64 hex digits the server asks for; one digit fewer is refused with
// 400, as the prepare table below shows.
const std::string FP_A(64, 'a');
const std::string FP_B = sha256_hex(std::string_view("/home/player/.minecraft/mods"));

class ServerAccounts : public ServerTest {
 public:
  // The assertion is fatal: if steve cannot be registered, GoogleTest skips the test body instead
  // of running it without the account.
  void SetUp() override {
    publish_demo_releases();
    start();
    ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  }
};

struct SignUpRow {
  const char* name;
  // std::string rather than const char*, since some rows build their value, such as the password
  // of 1025 letters that is one byte over the limit.
  std::string username;
  std::string password;
  int status;
  const char* msg;
};

TEST_F(ServerAccounts, SignUpEnforcesTheRulesTheScreenNames) {
  // The rows run in order against one server, so a row that expects 200 needs a name no earlier
  // row has taken. The two "taken" rows rely on steve from SetUp and show that names are compared
  // without regard to case. Names are limited by characters, passwords by bytes: 密码 is two
  // characters of three UTF-8 bytes each, which just reaches six.
  const SignUpRow rows[] = {
      {"valid", "alex_01", "secret", 200, "注册成功，请登录"},
      {"sixteen characters", "abcdefghij_12345", "secret", 200, "注册成功，请登录"},
      {"two characters", "ab", "secret", 400, "账号须为 3-16 位字母、数字或下划线"},
      {"seventeen characters", "abcdefghij_123456", "secret", 400, "账号须为 3-16 位字母、数字或下划线"},
      {"hyphen", "bad-name", "secret", 400, "账号须为 3-16 位字母、数字或下划线"},
      {"non-ASCII", "玩家abc", "secret", 400, "账号须为 3-16 位字母、数字或下划线"},
      {"SQL quote", "x' OR '1'='1", "secret", 400, "账号须为 3-16 位字母、数字或下划线"},
      {"five bytes", "alex_02", "12345", 400, "密码至少 6 位"},
      {"two Chinese characters are six bytes", "alex_03", "密码", 200, "注册成功，请登录"},
      {"too long", "alex_04", std::string(1025, 'p'), 400, "密码过长（最多 1024 字节）"},
      {"taken", "steve", "another", 409, "该账号已被注册"},
      {"taken in other case", "STEVE", "another", 409, "该账号已被注册"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ApiAnswer answer = register_account(row.username, row.password);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer["ok"], row.status == 200 ? "true" : "false");
    EXPECT_EQ(answer["msg"], row.msg);
  }
  // Signing up is not enough to show that a non-ASCII password works; the same bytes have to match
  // again at login.
  EXPECT_EQ(login("alex_03", "密码")["ok"], "true");
}

TEST_F(ServerAccounts, LoginReturnsAFreshTokenAndTheVersionsNewestFirst) {
  const ApiAnswer first = login("steve", PASSWORD);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first["ok"], "true");
  EXPECT_TRUE(is_hex_of_length(first["token"], 64));
  // 1.21.1 was published first; 1.21.11 is the newer version.
  EXPECT_EQ(first["versions"], "1.21.11,1.21.1");
  // Each login issues a token of its own; equal tokens would let one ticket request use up the
  // other login.
  EXPECT_NE(login("steve", PASSWORD)["token"], first["token"]);

  // Health lists the same versions without a login or a token.
  const ApiAnswer health = post("/api/health", "");
  EXPECT_EQ(health["ok"], "true");
  EXPECT_EQ(health["name"], "Kelo");
  EXPECT_EQ(health["versions"], "1.21.11,1.21.1");
}

// If the two cases differed in status or text, a caller could find out which names have accounts.
// A name that could never be registered, x'--, gets the same 401 instead of a complaint about its
// form. steve fails only twice here, under the five failures that lock an account, so no 429 can
// get in the way.
TEST_F(ServerAccounts, WrongPasswordAndUnknownAccountGetTheSameAnswer) {
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"steve", "wrong password"}, {"nobody", PASSWORD}, {"x'--", PASSWORD}, {"steve", ""}}) {
    SCOPED_TRACE(name + " / " + password);
    const ApiAnswer answer = login(name, password);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer["ok"], "false");
    EXPECT_EQ(answer["msg"], "账号或密码错误");
  }
}

// The fifth failure is itself answered with the lock, not only the attempt after it: failures one
// to four give 401 texts, number five gives 429.
TEST_F(ServerAccounts, RepeatedFailuresLockTheAccountForFifteenMinutes) {
  const std::string locked = "登录失败次数过多，账号已锁定，请 15 分钟后再试";
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(login("steve", "wrong")["msg"], "账号或密码错误") << i;
  const ApiAnswer fifth = login("steve", "wrong");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth["msg"], locked);
  // The ordinary refusal contains 密码 (password) and the lock text must not, so a locked player is
  // not told that the password was wrong.
  EXPECT_EQ(fifth["msg"].find("密码"), std::string::npos);
  // While locked, not even the right password gets in.
  EXPECT_EQ(login("steve", PASSWORD)["msg"], locked);
  // The lock holds for 900 seconds: at 899 the right password is still refused, and one second
  // later it is accepted. The attempts made during the lock therefore must not extend it.
  advance_clock(15 * 60 - 1);
  EXPECT_EQ(login("steve", PASSWORD)["msg"], locked);
  advance_clock(1);
  EXPECT_EQ(login("steve", PASSWORD)["ok"], "true");
}

// Four failures before and four after make eight, more than the five that lock. If the login
// between them did not reset the count, the first failure of the second loop would already be
// answered with the lock.
TEST_F(ServerAccounts, ASuccessfulLoginStartsTheFailureCountAgain) {
  for (int i = 0; i < 4; ++i) (void)login("steve", "wrong");
  EXPECT_EQ(login("steve", PASSWORD)["ok"], "true");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("steve", "wrong")["msg"], "账号或密码错误") << i;
  EXPECT_EQ(login("steve", PASSWORD)["ok"], "true");
}

TEST_F(ServerAccounts, ABanStopsLoginsTokensAndTicketsUntilLifted) {
  // Two logins, because a token buys one ticket: the first token stays unspent and the second
  // becomes a ticket, so the ban is tried against both.
  const std::string token_before = login_token("steve", PASSWORD);
  const ApiAnswer ticket_before = prepare(login_token("steve", PASSWORD), "1.21.11", FP_A);
  ASSERT_EQ(ticket_before["ok"], "true");
  auto storage = open_storage();
  // The ban is written through storage the test opened while the server runs, so the server has to
  // notice it on the next request, without a restart.
  ASSERT_EQ(storage->set_banned("steve", true), true);

  // The answer is the same whatever the password: it confirms none.
  for (const char* password : {PASSWORD, "wrong"}) {
    SCOPED_TRACE(password);
    const ApiAnswer banned = login("steve", password);
    EXPECT_EQ(banned.status, 403);
    EXPECT_EQ(banned["msg"], "该账号已被封禁，请联系管理员");
  }
  // A banned account's unspent token gets the same text as an unknown one; only the login names
  // the ban.
  EXPECT_EQ(prepare(token_before, "1.21.11")["msg"], "登录票据无效或已使用，请重新登录");
  auto refused = download(ticket_before["dl"]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  ASSERT_EQ(storage->set_banned("steve", false), true);
  EXPECT_EQ(login("steve", PASSWORD)["ok"], "true");
  // For a name without an account, set_banned reports false instead of creating anything.
  EXPECT_EQ(storage->set_banned("nobody", true), false);
}

// An erased player's token and ticket are worth nothing afterwards, to them
// or to whoever signs up next: whether the operator erased the account with
// `user remove` or by hand in a database shell, which leaves its rows behind.
TEST_F(ServerAccounts, AnErasedPlayersTokenAndTicketGiveNothingToAnyone) {
  const char* const HAND_DELETE = "PRAGMA foreign_keys = OFF; DELETE FROM accounts WHERE name = 'steve'";
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "deleted by hand" : "user remove");
    const std::string token = login_token("steve", PASSWORD);
    const ApiAnswer ticket = prepare(login_token("steve", PASSWORD), "1.21.11", FP_A);
    ASSERT_EQ(ticket["ok"], "true");
    auto storage = open_storage();
    // Kept so that the next account's id can be compared with it after the row is gone.
    const auto erased = (*storage->find_account("steve"))->id;
    EXPECT_EQ((*storage->find_account("steve"))->last_login_at, now_.load());
    if (by_hand) {
      sqlite3* raw = nullptr;
      // A connection of its own goes around the storage layer, as a database shell would, so none
      // of remove_account's work is done in this round.
      ASSERT_EQ(sqlite3_open((data / "kelo.db").c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, HAND_DELETE, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    } else {
      ASSERT_TRUE(storage->remove_account("steve").value());
    }
    // The second round needs another name, since newcomer from the first round is still
    // registered.
    const std::string next = by_hand ? "newcomer2" : "newcomer";
    ASSERT_EQ(register_account(next, PASSWORD)["ok"], "true");
    // Ids must not be reused. SQLite can hand out the highest rowid again once its row is deleted;
    // if steve had been 5 and the newcomer became 5 too, the rows left behind would belong to the
    // newcomer.
    EXPECT_GT((*storage->find_account(next))->id, erased);
    const ApiAnswer refused = prepare(token, "1.21.11", FP_A);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused["msg"], "登录票据无效或已使用，请重新登录");
    auto download_refused = download(ticket["dl"]);
    ASSERT_TRUE(download_refused);
    EXPECT_EQ(download_refused->status, 403);
    // The name is free again, as a new account.
    ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
    // The newcomer's own login still works, so the refusals above concern the old token and ticket
    // and not the new account.
    EXPECT_EQ(prepare(login_token(next, PASSWORD), "1.21.11", FP_A)["ok"], "true");
  }
}

class ServerTokens : public ServerTest {
 public:
  // The two lifetimes differ, 120 seconds for tokens and 600 for tickets, so a test can tell which
  // of them ran out.
  void SetUp() override {
    publish_demo_releases();
    server::ServeOptions options;
    options.token_ttl = 120;
    options.ticket_ttl = 600;
    start(options);
    ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  }
};

// The second request repeats the first exactly, so the spent token is the only reason left for the
// refusal.
TEST_F(ServerTokens, ALoginTokenServesOneTicketRequest) {
  const std::string token = login_token("steve", PASSWORD);
  EXPECT_EQ(prepare(token, "1.21.11", FP_A)["ok"], "true");
  const ApiAnswer again = prepare(token, "1.21.11", FP_A);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again["msg"], "登录票据无效或已使用，请重新登录");
}

TEST_F(ServerTokens, ALoginTokenExpires) {
  const std::string token = login_token("steve", PASSWORD);
  // A token is good while its age is below the lifetime: refused at exactly 120 seconds, accepted
  // at 119. The fresh token is issued after this step, so its own age starts at zero.
  advance_clock(120);
  const ApiAnswer late = prepare(token, "1.21.11", FP_A);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late["msg"], "登录票据已过期，请重新登录");
  const std::string fresh = login_token("steve", PASSWORD);
  advance_clock(119);
  EXPECT_EQ(prepare(fresh, "1.21.11", FP_A)["ok"], "true");
}

struct PrepareRow {
  const char* name;
  std::string version;
  // Having no fingerprint and having an empty one are different cases: a request without one can
  // get a ticket, while an empty string is refused as invalid.
  std::optional<std::string> install_fp;
  std::string launcher;
  int status;
  const char* msg;
};

TEST_F(ServerTokens, ARequestThatCannotSucceedDoesNotUseTheTokenUp) {
  // One token serves all rows. Had any refusal spent it, the following rows would get 401 instead
  // of their own error, and the successful request after the loop would fail.
  const std::string token = login_token("steve", PASSWORD);
  const PrepareRow rows[] = {
      {"launcher without a release number", "1.21.11", FP_A, "1.2.6-rc1", 400,
       "登录器版本不受支持，请更新登录器后重试"},
      {"no launcher", "1.21.11", FP_A, "", 400, "登录器版本不受支持，请更新登录器后重试"},
      {"unknown version", "1.20", FP_A, std::string(kelo::LAUNCHER_VERSION), 404,
       "所选版本不存在，请重新登录后刷新版本列表"},
      {"version with a quote", "1.21.11' OR '1'='1", FP_A, std::string(kelo::LAUNCHER_VERSION), 404,
       "所选版本不存在，请重新登录后刷新版本列表"},
      {"short fingerprint", "1.21.11", std::string(63, 'a'), std::string(kelo::LAUNCHER_VERSION), 400,
       "安装目录指纹无效"},
      {"empty fingerprint", "1.21.11", std::string(), std::string(kelo::LAUNCHER_VERSION), 400, "安装目录指纹无效"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ApiAnswer answer = prepare(token, row.version, row.install_fp, row.launcher);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer["msg"], row.msg);
  }
  EXPECT_EQ(prepare(token, "1.21.11", FP_A)["ok"], "true");
  // A token of the wrong length gets the same 401 text as a spent one, not an error about its
  // form.
  EXPECT_EQ(prepare(std::string(63, 'a'), "1.21.11", FP_A)["msg"], "登录票据无效或已使用，请重新登录");
}

TEST_F(ServerTokens, TicketsDescribeTheFilesAndAreBoundToAccountFileAndFolder) {
  const ApiAnswer t = prepare(login_token("steve", PASSWORD), "1.21.11", FP_B);
  ASSERT_EQ(t["ok"], "true");
  const ReleaseFiles& r = published.at("1.21.11");
  EXPECT_EQ(t["channel"], "official");
  EXPECT_EQ(t["launcher"], std::string(kelo::LAUNCHER_VERSION));
  EXPECT_EQ(t["installFp"], FP_B);
  EXPECT_EQ(t["filename"], "kelo-demo-1.21.11.jar");
  // Answer fields are text, so sizes are compared as decimal strings.
  EXPECT_EQ(t["size"], std::to_string(r.jar.size()));
  EXPECT_EQ(t["sha256"], sha256_hex(std::string_view(r.jar)));
  EXPECT_EQ(t["dllFilename"], "keloguard.dll");
  EXPECT_EQ(t["dllSize"], std::to_string(r.dll->size()));
  EXPECT_EQ(t["dllSha256"], sha256_hex(std::string_view(*r.dll)));
  EXPECT_TRUE(is_hex_of_length(t["dl"], 64));
  EXPECT_TRUE(is_hex_of_length(t["dllDl"], 64));
  // The two files need separate tickets, because the ticket alone decides which file a download
  // returns.
  EXPECT_NE(t["dl"], t["dllDl"]);

  // Stored only as digests, with the account, the file and the folder.
  auto storage = open_storage();
  // Two layers to check: the outer value says whether the query worked, the inner one whether a
  // row was found.
  auto account = storage->find_account("steve");
  ASSERT_TRUE(account && *account);
  // Looking up the ticket as issued must find nothing, while its SHA-256 finds the row. Whoever
  // reads the database therefore gets no ticket that can be used for a download.
  EXPECT_FALSE(*storage->find_ticket(t["dl"]));
  auto client = storage->find_ticket(sha256_hex(std::string_view(t["dl"])));
  auto dll = storage->find_ticket(sha256_hex(std::string_view(t["dllDl"])));
  ASSERT_TRUE(client && *client && dll && *dll);
  EXPECT_EQ((*client)->account_id, (**account).id);
  EXPECT_EQ((*client)->kind, server::FileKind::Client);
  EXPECT_EQ((*dll)->kind, server::FileKind::Protection);
  EXPECT_EQ((*client)->install_fp, FP_B);
  EXPECT_EQ((*client)->version, "1.21.11");

  // Each ticket fetches its own file, as often as needed until it expires.
  for (int i = 0; i < 2; ++i) {
    auto jar = download(t["dl"]);
    ASSERT_TRUE(jar);
    EXPECT_EQ(jar->status, 200);
    EXPECT_TRUE(jar->body == r.jar);
  }
  auto component = download(t["dllDl"]);
  ASSERT_TRUE(component);
  EXPECT_TRUE(component->body == *r.dll);
  // Tickets end like tokens do: 599 seconds after issue the download works, and at 600 it gets 403
  // with a text that differs from the one for an unknown ticket.
  advance_clock(599);
  EXPECT_EQ(download(t["dl"])->status, 200);
  advance_clock(1);
  auto expired = download(t["dl"]);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_EQ(read_answer(expired)["msg"], "下载票据已过期，请重新登录后重试");
}

TEST_F(ServerTokens, AReleaseWithoutComponentOffersNone) {
  const ApiAnswer t = prepare(login_token("steve", PASSWORD), "1.21.1");
  ASSERT_EQ(t["ok"], "true");
  // at() throws when the field is absent, so this requires dllDl to be sent but empty, whereas the
  // digest must be left out altogether.
  EXPECT_EQ(t.data.at("dllDl"), "");
  EXPECT_FALSE(t.data.contains("dllSha256"));
  EXPECT_EQ(t["installFp"], "");
}

struct TicketRow {
  const char* name;
  std::string query;
  int status;
  const char* msg;
};

TEST_F(ServerTokens, BadTicketsAreRefused) {
  const std::string unknown(64, 'b');
  // The status separates form from standing: a single dl of 64 hex digits that was never issued
  // gets 403, and a query of any other shape gets 400. The row with two tickets uses two
  // well-formed ones, so the repetition itself is what is refused.
  const TicketRow rows[] = {
      {"unknown", "dl=" + unknown, 403, "下载票据无效，请重新登录后重试"},
      {"short", "dl=" + std::string(63, 'b'), 400, "下载票据格式无效，请重新登录"},
      {"not hex", "dl=" + std::string(64, 'g'), 400, "下载票据格式无效，请重新登录"},
      {"missing", "", 400, "下载票据格式无效，请重新登录"},
      {"two tickets", "dl=" + unknown + "&dl=" + std::string(64, 'c'), 400, "下载票据格式无效，请重新登录"},
      {"extra member", "dl=" + unknown + "&x=1", 400, "下载票据格式无效，请重新登录"},
      {"SQL in the ticket", "dl=%27%20OR%201%3D1--", 400, "下载票据格式无效，请重新登录"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cli = client();
    // The query is put together here so that a row can send no ticket, two tickets or an extra
    // member.
    auto result = cli->Get(("/authapi/api/download?" + row.query).c_str());
    ASSERT_TRUE(result);
    const ApiAnswer answer = read_answer(result);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer["msg"], row.msg);
  }
}

class ServerDownloads : public ServerTest {
 public:
  void SetUp() override {
    publish_demo_releases();
    start();
    ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  }
  // Logs in afresh on every call, since a login token is spent by the one ticket it buys. Callers
  // can therefore take as many tickets as they need.
  std::string ticket() { return prepare(login_token("steve", PASSWORD), "1.21.11", FP_A)["dl"]; }
};

TEST_F(ServerDownloads, RangesAndValidators) {
  const std::string& jar = published.at("1.21.11").jar;
  const std::string size = std::to_string(jar.size());
  const std::string dl = ticket();
  auto whole = download(dl);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(whole->body == jar);
  const std::string etag = whole->get_header_value("ETag");
  const std::string last_modified = whole->get_header_value("Last-Modified");
  // The validator is the quoted digest of the contents and owes nothing to the ticket, so a client
  // can compare it across logins.
  EXPECT_EQ(etag, "\"" + sha256_hex(std::string_view(jar)) + "\"");
  EXPECT_EQ(last_modified, server::http_date(now_.load()));
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  struct RangeRow {
    std::string range;
    int status;
    // Not used for the 416 rows, whose body is an answer and not a part of the file.
    std::size_t first;  // expected body: jar.substr(first, length)
    std::size_t length;
    std::string content_range;
  };
  // Positions count from zero and both ends are included, so 10-19 is ten bytes and size-1 is the
  // last valid start. "bytes=-5" asks for the last five bytes, not for positions up to 5. A start
  // at the size itself is already past the end and gets 416, with the size in Content-Range. Two
  // ranges at once are not served as parts: the answer is the whole file with 200 and no
  // Content-Range.
  const RangeRow rows[] = {
      {"bytes=1000-", 206, 1000, jar.size() - 1000, "bytes 1000-" + std::to_string(jar.size() - 1) + "/" + size},
      {"bytes=0-", 206, 0, jar.size(), "bytes 0-" + std::to_string(jar.size() - 1) + "/" + size},
      {"bytes=" + std::to_string(jar.size() - 1) + "-", 206, jar.size() - 1, 1,
       "bytes " + std::to_string(jar.size() - 1) + "-" + std::to_string(jar.size() - 1) + "/" + size},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/" + size},
      {"bytes=-5", 206, jar.size() - 5, 5,
       "bytes " + std::to_string(jar.size() - 5) + "-" + std::to_string(jar.size() - 1) + "/" + size},
      {"bytes=" + size + "-", 416, 0, 0, "bytes */" + size},
      {"bytes=99999999999-", 416, 0, 0, "bytes */" + size},
      {"bytes=0-1,5-6", 200, 0, jar.size(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    // A ticket serves a few requests only; each row takes its own.
    auto result = download(ticket(), {{"Range", row.range}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, row.status);
    EXPECT_EQ(result->get_header_value("Content-Range"), row.content_range);
    EXPECT_EQ(result->get_header_value("ETag"), etag);
    if (row.status == 416) {
      EXPECT_EQ(read_answer(result)["msg"], "请求的下载范围无效");
    } else {
      EXPECT_EQ(result->body.size(), row.length);
      EXPECT_TRUE(result->body == jar.substr(row.first, row.length));
    }
  }
  // A new ticket for the same file carries the same validators.
  auto again = download(ticket(), {{"Range", "bytes=5-"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_header_value("ETag"), etag);
  EXPECT_EQ(again->get_header_value("Last-Modified"), last_modified);
}

TEST_F(ServerDownloads, AnInterruptedDownloadResumesUnderANewTicket) {
  const std::string& jar = published.at("1.21.11").jar;
  std::string received;
  std::string etag;
  {
    // The first attempt breaks off after a third of the file.
    auto cli = client();
    // The first callback sees the headers before any of the body, which keeps the ETag although
    // the request as a whole fails.
    auto result = cli->Get(("/authapi/api/download?dl=" + ticket()).c_str(),
                           [&](const httplib::Response& response) {
                             etag = response.get_header_value("ETag");
                             return true;
                           },
                           [&](const char* bytes, std::size_t n) {
                             received.append(bytes, n);
                             // Returning false makes the client give up. The piece that crosses
                             // the third has been appended by then, so received holds what
                             // actually arrived and may be somewhat more than a third.
                             return received.size() < jar.size() / 3;
                           });
    EXPECT_FALSE(result);
  }
  ASSERT_GT(received.size(), 0U);
  ASSERT_LT(received.size(), jar.size());
  // The count of bytes received is also the position of the first missing byte: after 1000 bytes,
  // positions 0 to 999 are there and the range starts at 1000.
  auto rest = download(ticket(), {{"Range", "bytes=" + std::to_string(received.size()) + "-"}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  // An equal ETag shows that the rest comes from the same contents, which is what makes joining
  // the two pieces valid.
  EXPECT_EQ(rest->get_header_value("ETag"), etag);
  received += rest->body;
  EXPECT_EQ(sha256_hex(std::string_view(received)), sha256_hex(std::string_view(jar)));
}

TEST_F(ServerDownloads, FontFilesAreServedOnTheOrigin) {
  // FONT_PATHS and profile.fonts are matched by index, so both have to list the fonts in the same
  // order.
  for (std::size_t i = 0; i < contract::FONT_PATHS.size(); ++i) {
    SCOPED_TRACE(std::string(contract::FONT_PATHS[i].file));
    auto cli = client();
    auto result = cli->Get(std::string(contract::FONT_PATHS[i].server_path).c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body.size(), profile.fonts[i].size);
    EXPECT_EQ(sha256_hex(std::string_view(result->body)), profile.fonts[i].sha256);
  }
  auto cli = client();
  auto missing = cli->Get("/files/fonts/anthropic-serif-v1/other.ttf");
  ASSERT_TRUE(missing);
  EXPECT_EQ(read_answer(missing).status, 404);
  // Going up from /files must end in a 404 and not reach the profile.
  auto traversal = cli->Get("/files/../profile.json");
  ASSERT_TRUE(traversal);
  EXPECT_EQ(read_answer(traversal).status, 404);
}

// Launcher builds for the launchers' own update: the newest of a platform
// offered in a signed answer, its file served without a ticket.
class ServerLaunchers : public ServerTest {
 public:
  // Starts with neither releases nor launchers; a test that needs releases or other options stops
  // this server and starts another.
  void SetUp() override { start(); }
};

TEST_F(ServerLaunchers, TheNewestOfAPlatformIsOfferedSignedAndAnythingElseIsRefusedSigned) {
  const std::string linux(contract::PLATFORM_LINUX);
  const std::string windows(contract::PLATFORM_WINDOWS);
  // Nothing published yet.
  for (const std::string& platform : {linux, windows}) {
    const ApiAnswer none = launcher(platform);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none["ok"], "false");
    EXPECT_EQ(none["msg"], "服务器暂未发布该平台的登录器");
  }
  publish_launcher(linux, "1.2.5", launcher_bytes("1.2.5", 40'000, 11));
  // Versions are compared number by number: 1.2.10 is newer than 1.2.6 because 10 is more than 6,
  // although as text it would sort first. The launchers are published while the server runs and
  // have to be offered without a restart.
  const server::Launcher newest = publish_launcher(linux, "1.2.10", launcher_bytes("1.2.10", 50'000, 12));
  publish_launcher(linux, "1.2.6", launcher_bytes("1.2.6", 45'000, 13));  // added last, yet older than 1.2.10
  const server::Launcher exe = publish_launcher(windows, "1.2.6", launcher_bytes("1.2.6", 60'000, 14));

  struct OfferRow {
    std::string platform;
    int status;
    std::map<std::string, std::string> data;
  };
  const std::string refused = "服务器暂未发布该平台的登录器";
  const OfferRow rows[] = {
      {linux,
       200,
       {{"ok", "true"},
        {"version", "1.2.10"},
        {"filename", "kelo"},
        {"size", "50000"},
        {"sha256", sha256_hex(std::string_view(launcher_bytes("1.2.10", 50'000, 12)))},
        {"path", "/files/launcher/" + newest.sha256 + "/kelo"}}},
      {windows,
       200,
       {{"ok", "true"},
        {"version", "1.2.6"},
        {"filename", "kelo.exe"},
        {"size", "60000"},
        {"sha256", exe.sha256},
        {"path", "/files/launcher/" + exe.sha256 + "/kelo.exe"}}},
      {"macos-arm64", 404, {{"ok", "false"}, {"msg", refused}}},
      {"", 404, {{"ok", "false"}, {"msg", refused}}},
      {"LINUX-X86_64", 404, {{"ok", "false"}, {"msg", refused}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.platform);
    const ApiAnswer answer = launcher(row.platform);
    // Refusals are signed too, so a launcher can tell a real "nothing published" from a forged
    // one.
    EXPECT_TRUE(answer.signature_ok);
    EXPECT_EQ(answer.status, row.status);
    // Compares the whole map, so a field that is missing, changed or added makes the row fail.
    // Platform names have to match exactly, including case.
    EXPECT_EQ(answer.data, row.data);
  }
  // Without the field at all, and with a GET.
  EXPECT_EQ(post("/api/launcher", "").status, 404);
  auto get = client()->Get("/authapi/api/launcher");
  ASSERT_TRUE(get);
  EXPECT_EQ(read_answer(get).status, 405);
}

TEST_F(ServerLaunchers, TheFileResumesWithRangeAndValidatorsAndGoesWithItsLauncher) {
  const std::string linux(contract::PLATFORM_LINUX);
  const std::string contents = launcher_bytes("1.2.6", 700'000, 21);
  const server::Launcher l = publish_launcher(linux, "1.2.6", contents);
  const std::string path = launcher(linux)["path"];
  ASSERT_EQ(path, "/files/launcher/" + l.sha256 + "/kelo");
  const std::string etag = "\"" + l.sha256 + "\"";

  // The first attempt breaks off; the rest comes with Range and If-Range.
  std::string received;
  {
    auto cli = client();
    auto cut = cli->Get(
        path.c_str(),
        [&](const httplib::Response& response) {
          EXPECT_EQ(response.status, 200);
          EXPECT_EQ(response.get_header_value("ETag"), etag);
          EXPECT_EQ(response.get_header_value("Accept-Ranges"), "bytes");
          return true;
        },
        [&](const char* bytes, std::size_t n) {
          received.append(bytes, n);
          // Stops at the first piece that brings the total to 233333 bytes or more, a third of
          // 700000 rounded down.
          return received.size() < contents.size() / 3;
        });
    EXPECT_FALSE(cut);
  }
  ASSERT_GT(received.size(), 0U);
  ASSERT_LT(received.size(), contents.size());
  auto rest =
      client()->Get(path.c_str(), {{"Range", "bytes=" + std::to_string(received.size()) + "-"}, {"If-Range", etag}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  // The end position is included, so it is one less than the size: with 240000 bytes received, the
  // header reads "bytes 240000-699999/700000".
  EXPECT_EQ(rest->get_header_value("Content-Range"), "bytes " + std::to_string(received.size()) + "-" +
                                                         std::to_string(contents.size() - 1) + "/" +
                                                         std::to_string(contents.size()));
  EXPECT_EQ(rest->get_header_value("ETag"), etag);
  EXPECT_TRUE(received + rest->body == contents);

  // A validator naming other contents gets the whole file again.
  auto other = client()->Get(path.c_str(), {{"Range", "bytes=100-"}, {"If-Range", "\"" + std::string(64, '0') + "\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_TRUE(other->body == contents);
  auto past_end = client()->Get(path.c_str(), {{"Range", "bytes=" + std::to_string(contents.size()) + "-"}});
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->status, 416);

  // Paths that name no published launcher, and other methods.
  std::string upper = l.sha256;
  // Changes only the letters a to f and leaves digits alone, giving the same digest in another
  // spelling. The path has to use lower case as published.
  std::ranges::transform(upper, upper.begin(), [](char ch) { return ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch; });
  struct MissRow {
    const char* name;
    std::string path;
  };
  // Digest and file name must both match a published launcher; the right digest with the other
  // platform's file name is a miss as well. Each miss gets the text used for a platform without a
  // launcher.
  const MissRow misses[] = {
      {"wrong file name", "/files/launcher/" + l.sha256 + "/kelo.exe"},
      {"upper-case digest", "/files/launcher/" + upper + "/kelo"},
      {"other digest", "/files/launcher/" + std::string(64, 'a') + "/kelo"},
      {"no file name", "/files/launcher/" + l.sha256},
      {"traversal", "/files/launcher/" + l.sha256 + "/../../profile.json"},
      {"the folder", "/files/launcher/"},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.name);
    const ApiAnswer answer = read_answer(client()->Get(miss.path.c_str()));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer["msg"], "服务器暂未发布该平台的登录器");
  }
  auto posted = client()->Post(path.c_str(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->get_header_value("Allow"), "GET, HEAD");

  // Withdrawn: the path answers 404 and the file leaves the data directory.
  auto storage = open_storage();
  // Withdrawn while the server runs, so the 404 below shows that the server does not go on serving
  // a launcher it has already sent.
  ASSERT_EQ(server::remove_launcher(server::DataDir{data}, *storage, linux, "1.2.6"), true);
  const ApiAnswer gone = read_answer(client()->Get(path.c_str()));
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(std::filesystem::exists(data / "launchers" / l.sha256));
  EXPECT_EQ(launcher(linux).status, 404);
}

// Launchers ask without logging in, so what one source may ask is bounded:
// the answers and the file's requests share an allowance per source.
TEST_F(ServerLaunchers, OneSourceIsLimitedAndOthersAreNot) {
  // SetUp has already started a server with the default limits; options are given at start, so it
  // has to be stopped first.
  stop();
  server::ServeOptions options;
  // Four requests pass and the fifth is refused. The four are two offers, one file download and
  // one refused platform, all from the same loopback address.
  options.service_limits.launcher_per_source = {4, 0.001};
  start(options);
  const std::string linux(contract::PLATFORM_LINUX);
  publish_launcher(linux, "1.2.6", launcher_bytes("1.2.6", 10'000, 31));
  const std::string path = launcher(linux, "127.0.0.2")["path"];
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(launcher(linux, "127.0.0.2")["ok"], "true");
  auto cli = client_from("127.0.0.2");
  auto file = cli->Get(path.c_str());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(launcher("", "127.0.0.2").status, 404);  // a refused platform counts too
  const ApiAnswer limited = launcher(linux, "127.0.0.2");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited["msg"], "请求过于频繁，请稍后再试");
  // The file request is refused as well, although only one download has been made: offers and
  // files draw on the same allowance.
  auto limited_file = cli->Get(path.c_str());
  ASSERT_TRUE(limited_file);
  EXPECT_EQ(limited_file->status, 429);
  EXPECT_EQ(limited_file->get_header_value("Retry-After"), "1");
  EXPECT_EQ(read_answer(limited_file)["msg"], "请求过于频繁，请稍后再试");
  // Another machine is not held back, nor is health on the limited one.
  EXPECT_EQ(launcher(linux, "127.0.0.3")["ok"], "true");
  EXPECT_EQ(post("/api/health", "")["ok"], "true");
}

struct LauncherMinRow {
  const char* launcher;
  int status;
  const char* msg;  // empty: a ticket, with the launcher echoed
};

// A node may ask for a newer launcher: older ones are told to update, with
// the launcher's own text for a mismatched channel; newer ones get their
// version echoed in the ticket.
TEST_F(ServerLaunchers, DownloadTicketsGoToLaunchersFromTheNodesMinimumOn) {
  // The server from SetUp has no minimum, so it is replaced by one that has, with releases for the
  // logins below.
  stop();
  publish_demo_releases();
  server::ServeOptions options;
  options.launcher_min = "1.2.5";
  start(options);
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const LauncherMinRow rows[] = {
      {"1.2.4", 400, "下载通道与当前登录器版本不匹配，请更新登录器后重试"},
      {"1.1.99", 400, "下载通道与当前登录器版本不匹配，请更新登录器后重试"},
      {"1.2.5", 200, ""},
      {"1.2.5.0", 200, ""},
      {"1.2.6", 200, ""},
      {"1.10", 200, ""},
      {"1.2.6-rc1", 400, "登录器版本不受支持，请更新登录器后重试"},
      {"", 400, "登录器版本不受支持，请更新登录器后重试"},
  };
  const std::string token = login_token("steve", PASSWORD);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.launcher);
    // A refused request leaves the token for the next row; a ticket spends it.
    const std::string t = row.status == 200 ? login_token("steve", PASSWORD) : token;
    const ApiAnswer answer = prepare(t, "1.21.11", FP_A, row.launcher);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer["msg"], row.msg);
    if (row.status == 200) {
      EXPECT_EQ(answer["ok"], "true");
      EXPECT_EQ(answer["launcher"], row.launcher);
      EXPECT_FALSE(answer["dl"].empty());
    }
  }
  // Without a minimum, any release number is served.
  stop();
  start();
  // The account is not registered again, because it outlives the restart. Version 1.0 is below the
  // minimum used before, so a ticket here shows that the limit came from the options alone.
  const ApiAnswer old = prepare(login_token("steve", PASSWORD), "1.21.11", FP_A, "1.0");
  EXPECT_EQ(old["ok"], "true");
  EXPECT_EQ(old["launcher"], "1.0");
}

struct HostileRow {
  const char* name;
  std::string path;
  std::string body;
  std::string content_type;
  int status;
  const char* msg;
};

TEST_F(ServerDownloads, HostileRequestsGetSignedRefusals) {
  const std::string form_type = "application/x-www-form-urlencoded";
  // The status tells how far a request got: 413 for size, 415 for the content type, 400 for a form
  // that cannot be read, and 401 once name and password were really checked. The SQL rows belong
  // to the last group: they are well-formed and are treated as ordinary, wrong credentials. Only
  // one row fails steve's password check, so the login at the end does not meet a lock.
  const HostileRow rows[] = {
      {"oversized body", "/api/login", "username=steve&password=" + std::string(9000, 'x'), form_type, 413, "请求过大"},
      {"bad escape", "/api/login", "username=%zzsteve&password=x", form_type, 400, "请求格式无效"},
      {"cut escape", "/api/login", "username=steve&password=x%4", form_type, 400, "请求格式无效"},
      {"empty pair", "/api/login", "username=steve&&password=x", form_type, 400, "请求格式无效"},
      {"no equals sign", "/api/login", "username", form_type, 400, "请求格式无效"},
      {"repeated field", "/api/login", "username=steve&username=alex&password=x", form_type, 400, "请求格式无效"},
      {"invalid UTF-8", "/api/login", "username=steve&password=%FF%FE", form_type, 400, "请求格式无效"},
      {"NUL byte", "/api/login", "username=steve%00&password=x", form_type, 400, "请求格式无效"},
      {"raw space", "/api/login", "username=st eve&password=x", form_type, 400, "请求格式无效"},
      {"JSON body", "/api/login", R"({"username":"steve"})", "application/json", 415, "请求格式无效"},
      {"unknown API", "/api/admin", "", form_type, 404, "接口不存在"},
      {"download by POST", "/api/download", "dl=x", form_type, 405, "请求方法不支持"},
      {"SQL in the name", "/api/login", "username=steve%27%3B+DROP+TABLE+accounts%3B--&password=x", form_type, 401,
       "账号或密码错误"},
      {"SQL in the password", "/api/login", "username=steve&password=%27+OR+%271%27%3D%271", form_type, 401,
       "账号或密码错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ApiAnswer answer = post(row.path, row.body, row.content_type);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer["ok"], "false");
    EXPECT_EQ(answer["msg"], row.msg);
  }
  auto cli = client();
  for (const char* path : {"/", "/authapi", "/authapi/api/login", "/etc/passwd", "/authapi/../kelo.db"}) {
    SCOPED_TRACE(path);
    auto result = cli->Get(path);
    ASSERT_TRUE(result);
    const ApiAnswer answer = read_answer(result);
    // Either status will do: a known API asked with the wrong method gives 405, and a path that
    // names nothing gives 404.
    EXPECT_TRUE(answer.status == 404 || answer.status == 405) << answer.status;
  }
  // Nothing above changed the accounts.
  EXPECT_EQ(login("steve", PASSWORD)["ok"], "true");
}

TEST_F(ServerDownloads, OnlyTls13IsSpoken) {
  httplib::SSLClient cli("127.0.0.1", running->port());
  // With verification on, a certificate the client does not trust would also make the request
  // fail, and the test would pass without saying anything about the TLS version.
  cli.enable_server_certificate_verification(false);
  SSL_CTX_set_max_proto_version(cli.ssl_context(), TLS1_2_VERSION);
  EXPECT_FALSE(cli.Post("/authapi/api/health", "", "application/x-www-form-urlencoded"));
}

class ServerLoad : public ServerTest {};

TEST_F(ServerLoad, ManyClientsAtOnceLeaveAConsistentDatabase) {
  publish_demo_releases();
  start();
  // Four clients per account: more password checks of one account from one
  // address at once than a lock-out allows failures are not let through.
  const std::vector<std::string> names{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  for (const auto& name : names) ASSERT_EQ(register_account(name, PASSWORD)["ok"], "true");
  // Spread over eight names, 32 threads make four logins per account, one below the five failures
  // that lock.
  constexpr int THREADS = 32;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<ApiAnswer> logins(THREADS);
  std::vector<ApiAnswer> tickets(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the
    // vectors and names outlive the threads and are captured by reference.
    threads.emplace_back([&, i] {
      logins[i] = login(names[i % names.size()], PASSWORD);
      tickets[i] = prepare(logins[i]["token"], i % 2 == 0 ? "1.21.11" : "1.21.1", FP_A);
    });
  }
  // All threads have to finish before the results are read; the checks then run on the test's own
  // thread.
  for (auto& t : threads) t.join();
  std::set<std::string> tokens;
  std::set<std::string> dls;
  for (int i = 0; i < THREADS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(logins[i]["ok"], "true") << logins[i]["msg"];
    ASSERT_EQ(tickets[i]["ok"], "true") << tickets[i]["msg"];
    tokens.insert(logins[i]["token"]);
    dls.insert(tickets[i]["dl"]);
    if (!tickets[i]["dllDl"].empty()) dls.insert(tickets[i]["dllDl"]);
  }
  // A set drops duplicates, so 32 entries mean that no two logins were given the same token.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(THREADS));
  // Every thread has a client ticket, and the 16 with an even index asked for 1.21.11, which has a
  // component as well: 32 + 16 = 48 different tickets.
  EXPECT_EQ(dls.size(), static_cast<std::size_t>(THREADS + THREADS / 2));
  auto storage = open_storage();
  for (const auto& dl : dls) {
    auto grant = storage->find_ticket(sha256_hex(std::string_view(dl)));
    ASSERT_TRUE(grant && *grant);
  }
  for (const auto& name : names) {
    auto account = storage->find_account(name);
    ASSERT_TRUE(account && *account);
    // Logins of one account that overlap must not leave a failure counted when all of them
    // succeeded.
    EXPECT_EQ((*account)->failed_logins, 0);
  }
  // Every token was used exactly once.
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(prepare(logins[i]["token"], "1.21.1")["ok"], "false");
}

TEST_F(ServerLoad, ARestartLosesNoAccountOrRelease) {
  publish_demo_releases();
  start();
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const std::string token = login_token("steve", PASSWORD);
  stop();
  // Published while no server is running, so the next start has to pick the release up from the
  // data directory. It then leads the list, since 22 is more than 21.
  publish({"1.22", "kelo-demo-1.22.jar", make_bytes(1000, 9), std::nullopt});
  start();
  const ApiAnswer answer = login("steve", PASSWORD);
  EXPECT_EQ(answer["ok"], "true");
  EXPECT_EQ(answer["versions"], "1.22,1.21.11,1.21.1");
  // A token issued before the restart is still good.
  const ApiAnswer t = prepare(token, "1.22", FP_A);
  ASSERT_EQ(t["ok"], "true");
  auto jar = download(t["dl"]);
  ASSERT_TRUE(jar);
  EXPECT_TRUE(jar->body == published.at("1.22").jar);
}

TEST_F(ServerLoad, WithoutAReleaseLoginExplainsWhy) {
  start();
  // Signing up needs no release; only the login is refused, with 503, because it would have no
  // version to offer.
  ASSERT_EQ(register_account("steve", PASSWORD)["ok"], "true");
  const ApiAnswer answer = login("steve", PASSWORD);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer["msg"], "服务器暂无可安装的版本，请稍后再试");
  // Health still answers without a release and reports an empty list, where the login gives an
  // error.
  EXPECT_EQ(post("/api/health", "")["versions"], "");
}

}  // namespace
}  // namespace kelo::test
