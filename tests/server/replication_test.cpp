// A node on a PostgreSQL primary with a synchronous standby, named by a
// multi-host URI that asks for the server taking writes
// (target_session_attrs=read-write): the primary crashes while players sign
// up, the standby is promoted, and the same node, never restarted, lets
// players log in again within seconds and has every sign-up it answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "service/releases.hpp"
#include "storage/postgres_storage.hpp"
#include "support/paths.hpp"

namespace kelo::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string PAIR = std::string(KELO_SOURCE_DIR) + "/tests/server/postgres_standby.sh";

// The primary and its standby, stopped and removed when this goes.
class StandbyPair {
 public:
  StandbyPair() {
    const auto started = run_process({PAIR, "start"});
    error_ = started.err;
    std::istringstream words(started.out);
    if (started.exit_code != 0 || !(words >> dir_ >> primary_port_ >> standby_port_)) dir_.clear();
  }
  StandbyPair(const StandbyPair&) = delete;
  StandbyPair& operator=(const StandbyPair&) = delete;
  ~StandbyPair() {
    if (!dir_.empty()) (void)run_process({PAIR, "stop", dir_});
  }
  [[nodiscard]] bool ok() const { return !dir_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string uri() const {
    return "postgresql://kelo@127.0.0.1:" + primary_port_ + ",127.0.0.1:" + standby_port_ +
           "/kelo?target_session_attrs=read-write";
  }
  [[nodiscard]] std::string standby_uri() const { return "postgresql://kelo@127.0.0.1:" + standby_port_ + "/kelo"; }
  [[nodiscard]] ProcessResult run(const std::string& step) const { return run_process({PAIR, step, dir_}); }

 private:
  std::string dir_;
  std::string primary_port_;
  std::string standby_port_;
  std::string error_;
};

class Replication : public ServerTest {};

TEST_F(Replication, APromotedStandbyServesTheSameNodeWithEveryAnsweredSignUp) {
  StandbyPair pair;
  ASSERT_TRUE(pair.ok()) << pair.error();
  server::ServeOptions options;
  options.database = pair.uri();
  // Sign-ups as fast as they come, from one address.
  options.service_limits.register_per_source = {1'000'000, 1'000'000};
  options.service_limits.register_everywhere = {1'000'000, 1'000'000};
  {
    // Logins need a release to offer.
    auto storage = server::open_postgres_storage(pair.uri());
    ASSERT_TRUE(storage) << storage.error();
    write_file(temp / "kelo-1.0.jar", make_bytes(1000, 9));
    auto added =
        server::add_release(server::DataDir{data}, **storage, {"1.0", temp / "kelo-1.0.jar", std::nullopt}, 1000);
    ASSERT_TRUE(added) << added.error();
  }
  start(options);
  ASSERT_EQ(register_account("before", "password-before")["ok"], "true");
  const auto first = login("before", "password-before");
  ASSERT_EQ(first["ok"], "true") << first["msg"] << first["reason"];

  // Players sign up all along; the names the node said yes to are kept.
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::string> answered;
  int refused = 0;
  std::thread players([&] {
    for (int i = 0; i < 100'000 && !done.load(); ++i) {
      const std::string name = "player" + std::to_string(i);
      const bool ok = register_account(name, "password-" + name)["ok"] == "true";
      const std::lock_guard lock(mutex);
      if (ok) {
        answered.push_back(name);
      } else {
        ++refused;
      }
    }
  });
  const auto answered_count = [&] {
    const std::lock_guard lock(mutex);
    return answered.size();
  };
  for (int i = 0; i < 200 && answered_count() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(answered_count(), 5U);

  const auto crashed = pair.run("crash-primary");
  ASSERT_EQ(crashed.exit_code, 0) << crashed.err;
  const auto promoted = pair.run("promote");
  ASSERT_EQ(promoted.exit_code, 0) << promoted.err;
  const auto promoted_at = Clock::now();
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i) {
    back = login("before", "password-before")["ok"] == "true";
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = Clock::now() - promoted_at;
  ASSERT_TRUE(back) << "no login after the promotion";
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Sign-ups go on on the new primary.
  const std::size_t at_promotion = answered_count();
  for (int i = 0; i < 200 && answered_count() < at_promotion + 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  players.join();
  EXPECT_GE(answered.size(), at_promotion + 5);

  auto storage = server::open_postgres_storage(pair.standby_uri());
  ASSERT_TRUE(storage) << storage.error();
  for (const std::string& name : answered) {
    auto found = (*storage)->find_account(name);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->has_value()) << name << " was answered but is gone";
  }
  // One signed up before and one after the promotion log in.
  EXPECT_EQ(login(answered.front(), "password-" + answered.front())["ok"], "true");
  EXPECT_EQ(login(answered.back(), "password-" + answered.back())["ok"], "true");
  std::cout << answered.size() << " sign-ups answered, " << refused << " refused; logins back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the promotion\n";
}

}  // namespace
}  // namespace kelo::test
