// The front sized to the machine: I/O and hashing threads per core, the
// connection caps derived from the open-file limit, connections spread over
// every I/O thread, hashing threads that give their memory back when idle,
// hashing slots held while their holders wait elsewhere,
// the TLS key exchange the server chooses itself, and resumption on any
// I/O thread.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front/work_pool.hpp"
#include "platform/process.hpp"
#include "server_fixture.hpp"
#include "storage/deadline.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::test {
namespace {

struct SettleRow {
  const char* name;
  server::FrontLimits asked;
  std::size_t cores;
  std::optional<std::size_t> open_files;
  // io, pool threads, pool queue, total, per address, per network
  std::array<std::size_t, 6> settled;
  std::string error;  // when not empty, the start is refused with it
};

server::FrontLimits asking(std::size_t io, std::size_t pool, std::size_t total, std::size_t per_address = 0) {
  server::FrontLimits limits;
  limits.io_threads = io;
  limits.pool_threads = pool;
  limits.connections_total = total;
  limits.connections_per_address = per_address;
  return limits;
}

TEST(FrontLimits, ZerosBecomeWhatTheMachineAllows) {
  const SettleRow rows[] = {
      // The unit's LimitNOFILE=65536 on 15 cores: room for (65536 - 256 - 15) / 2.
      {"defaults", asking(0, 0, 0), 15, 65536, {15, 15, 180, 32632, 509, 2039}, ""},
      // A small machine keeps today's floors.
      {"small", asking(0, 0, 0), 1, 1024, {1, 1, 48, 383, 64, 256}, ""},
      {"no file limit", asking(0, 0, 0), 2, std::nullopt, {2, 2, 48, 4096, 64, 256}, ""},
      {"chosen", asking(4, 3, 10000, 5), 15, 65536, {4, 3, 48, 10000, 5, 625}, ""},
      {"no cores reported", asking(0, 0, 0), 0, std::nullopt, {1, 1, 48, 4096, 64, 256}, ""},
      {"cap above the file limit",
       asking(4, 0, 1000),
       8,
       1024,
       {},
       "a cap of 1000 connections needs an open-file limit of 2260 (the limit here is 1024, room for 382)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto settled = server::settle_limits(row.asked, row.cores, row.open_files);
    if (!row.error.empty()) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error(), row.error);
      continue;
    }
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ((std::array{settled->io_threads, settled->pool_threads, settled->pool_queue, settled->connections_total,
                          settled->connections_per_address, settled->connections_per_network}),
              row.settled);
  }
}

class FrontThreads : public ServerTest {};

// Each I/O thread listens on the port with a socket of its own; new
// connections (here from one address, on many source ports) reach them all.
TEST_F(FrontThreads, ConnectionsAreSpreadOverEveryIoThread) {
  server::ServeOptions options;
  options.limits.io_threads = 4;
  start(options);
  ASSERT_EQ(running->limits().io_threads, 4u);
  constexpr std::size_t CONNECTIONS = 64;
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    auto cli = client();
    auto answer = read_answer(cli->Post("/authapi/api/health", "", "application/x-www-form-urlencoded"));
    ASSERT_EQ(answer["ok"], "true") << "connection " << i;
    ASSERT_TRUE(answer.signature_ok);
  }
  const auto accepted = running->accepted_per_io_thread();
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_EQ(std::accumulate(accepted.begin(), accepted.end(), std::uint64_t{0}), CONNECTIONS);
  for (std::size_t t = 0; t < accepted.size(); ++t) EXPECT_GT(accepted[t], 0u) << "I/O thread " << t;
}

// Unless told otherwise the front runs a thread per usable core, and a
// second server cannot start on a port the first holds.
TEST_F(FrontThreads, DefaultsFollowTheCoresAndThePortStaysOurs) {
  start();
  const std::size_t cores = platform::usable_cores();
  EXPECT_EQ(running->limits().io_threads, cores);
  EXPECT_EQ(running->limits().pool_threads, cores);
  EXPECT_EQ(running->accepted_per_io_thread().size(), cores);
  EXPECT_EQ(post("/api/health", "")["ok"], "true");

  server::ServeOptions second;
  second.data_dir = data;
  second.listen_host = "127.0.0.1";
  second.listen_port = running->port();
  second.access_log = false;
  const auto refused = server::RunningServer::start(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot listen on 127.0.0.1 port " + std::to_string(running->port()) +
                                 " (in use, or not an address of this machine)");
}

// A pool thread that ran a job gives back what it keeps between jobs once it
// has been idle a while: once per stretch of idleness, never before its
// first job.
TEST(WorkPoolIdle, AThreadGivesBackOnceAfterItsJobs) {
  using namespace std::chrono_literals;
  std::atomic<int> idle{0};
  server::WorkPool pool(
      2, 8, false, 0, [&idle] { ++idle; }, 20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(idle.load(), 0);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(pool.try_submit([] {}));
    for (int i = 0; i < 500 && idle.load() < round; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(idle.load(), round);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(idle.load(), round) << "idle again without a job between";
  }
  pool.stop();
}

// Slots handed out by a pool, as their holders receive them.
class Grants {
 public:
  std::function<void(server::WorkPool::Slot)> to(int holder) {
    return [this, holder](server::WorkPool::Slot slot) {
      const std::lock_guard lock(mutex_);
      slots_[holder] = std::move(slot);
      changed_.notify_all();
    };
  }
  // Waits (at most 10 s) until `holder` holds a slot.
  bool wait(int holder) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return slots_.contains(holder); });
  }
  bool holds(int holder) {
    const std::lock_guard lock(mutex_);
    return slots_.contains(holder);
  }
  server::WorkPool::Slot take(int holder) {
    const std::lock_guard lock(mutex_);
    auto slot = std::move(slots_.at(holder));
    slots_.erase(holder);
    return slot;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, server::WorkPool::Slot> slots_;
};

// Runs a job on the slot's thread and waits for it (at most 10 s); whether it
// ran there as a hashing-only job.
bool run_on(server::WorkPool::Slot& slot) {
  std::promise<bool> ran;
  auto done = ran.get_future();
  if (!slot.run([&ran] { ran.set_value(server::HashingOnly::here()); })) return false;
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready && done.get();
}

// A holder busy elsewhere keeps its slot and no thread: the next holder's
// job runs on the one thread at once. Slots stop at the threads and the
// margin, one source holds no more slots than there are threads, and a
// slot given back goes to the next in the queue.
TEST(WorkPoolSlots, AHolderBusyElsewhereLeavesTheThreadToTheNext) {
  using namespace std::chrono_literals;
  ASSERT_EQ(server::WorkPool::slot_margin(1), 1U);
  ASSERT_EQ(server::WorkPool::slot_margin(8), 2U);
  server::WorkPool pool(1, 8, false, 2);
  Grants grants;
  ASSERT_TRUE(pool.try_reserve(grants.to(1), {}, "10.0.0.1"));
  ASSERT_TRUE(grants.wait(1));
  // A second slot of the same source waits: one thread, one slot per source.
  ASSERT_TRUE(pool.try_reserve(grants.to(2), {}, "10.0.0.1"));
  ASSERT_TRUE(pool.try_reserve(grants.to(3), {}, "10.0.0.3"));
  ASSERT_TRUE(grants.wait(3));
  ASSERT_TRUE(pool.try_reserve(grants.to(4), {}, "10.0.0.4"));
  // Holder 1 keeps its slot without a job (as a login waits for storage);
  // holder 3's job still runs on the one thread.
  auto third = grants.take(3);
  EXPECT_TRUE(run_on(third));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(grants.holds(2)) << "the source already holds its share";
  EXPECT_FALSE(grants.holds(4)) << "two slots at most for one thread";
  third.release();
  ASSERT_TRUE(grants.wait(4));
  EXPECT_FALSE(grants.holds(2));
  grants.take(1).release();
  ASSERT_TRUE(grants.wait(2));
  auto second = grants.take(2);
  EXPECT_TRUE(run_on(second));
  pool.stop();
}

// A stop drops the requests still queued; a slot held across it runs no
// more jobs and is given back without harm.
TEST(WorkPoolSlots, AStopDropsTheQueuedRequestsAndEndsTheSlots) {
  server::WorkPool pool(1, 8, false);
  Grants grants;
  ASSERT_TRUE(pool.try_reserve(grants.to(1), {}, "a"));
  ASSERT_TRUE(pool.try_reserve(grants.to(2), {}, "b"));
  ASSERT_TRUE(grants.wait(1));
  ASSERT_TRUE(grants.wait(2));
  bool dropped = false;
  ASSERT_TRUE(pool.try_reserve(
      grants.to(3), [&dropped] { dropped = true; }, "c"));
  pool.stop();
  EXPECT_FALSE(grants.holds(3));
  EXPECT_FALSE(dropped) << "a stop is no push-out by a lighter source";
  auto first = grants.take(1);
  EXPECT_FALSE(first.run([] {}));
  first.release();
  grants.take(2).release();
  EXPECT_FALSE(pool.try_reserve(grants.to(4), {}, "d"));
}

// A storage step on a thread that only hashes stops the process in builds
// with assertions.
TEST(WorkPoolSlotsDeathTest, AStorageStepOnAHashingThreadIsAFault) {
  TempDir temp;
  auto storage = server::open_sqlite_storage(temp.path() / "kelo.db");
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_TRUE((*storage)->find_account("steve"));
  EXPECT_DEBUG_DEATH(
      {
        const server::HashingOnly hashing_only;
        (void)(*storage)->find_account("steve");
      },
      "a storage step on a hashing thread");
}

struct GroupRow {
  const char* offered;  // the client's groups, its first one with a key share
  int chosen;           // NID_undef: the handshake is refused
};

// The server's groups are its own choice, whatever the host's OpenSSL policy
// prefers: X25519, then P-256; a client offering neither is refused.
TEST_F(FrontThreads, TheServerChoosesItsKeyExchangeGroups) {
  start();
  const GroupRow rows[] = {
      {"P-384", NID_undef},
      {"ffdhe2048", NID_undef},
      {"X25519:P-384", NID_X25519},
      {"P-384:X25519", NID_X25519},  // after a retry with the server's group
      {"P-384:P-256", NID_X9_62_prime256v1},
      {"P-256:X25519", NID_X9_62_prime256v1},  // the client's key share is taken: no extra round trip
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offered);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.get(), row.offered), 1);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
    ASSERT_TRUE(bio);
    const std::string peer = "127.0.0.1:" + std::to_string(running->port());
    BIO_set_conn_hostname(bio.get(), peer.c_str());
    const bool shook = BIO_do_handshake(bio.get()) == 1;
    if (row.chosen == NID_undef) {
      EXPECT_FALSE(shook);
      continue;
    }
    ASSERT_TRUE(shook);
    SSL* ssl = nullptr;
    BIO_get_ssl(bio.get(), &ssl);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(SSL_get_negotiated_group(ssl), row.chosen);
  }
  EXPECT_EQ(post("/api/health", "")["ok"], "true");
}

// One health request on a new connection, resuming `session` when given;
// the connection's session after its answer (with the ticket it brought),
// and whether the handshake resumed.
struct Resumed {
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session{nullptr, SSL_SESSION_free};
  bool reused = false;
  std::string answer;
};

Resumed ask_health(SSL_CTX* ctx, int port, SSL_SESSION* session) {
  Resumed out;
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx), BIO_free_all);
  if (!bio) return out;
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  if (ssl == nullptr || (session != nullptr && SSL_set_session(ssl, session) != 1)) return out;
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  BIO_set_conn_hostname(bio.get(), peer.c_str());
  if (BIO_do_handshake(bio.get()) != 1) return out;
  out.reused = SSL_session_reused(ssl) == 1;
  const std::string request =
      "POST /authapi/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
  if (BIO_write(bio.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    return out;
  }
  std::array<char, 4096> piece{};
  for (int reads = 0; reads < 64; ++reads) {
    const int n = BIO_read(bio.get(), piece.data(), static_cast<int>(piece.size()));
    if (n <= 0) break;
    out.answer.append(piece.data(), static_cast<std::size_t>(n));
  }
  out.session.reset(SSL_get1_session(ssl));
  return out;
}

// Every I/O thread has a TLS context of its own, and all of them take the
// tickets any of them gave: a client resumes wherever its next connection
// lands.
TEST_F(FrontThreads, ATicketFromOneIoThreadResumesOnEveryOther) {
  server::ServeOptions options;
  options.limits.io_threads = 4;
  start(options);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  const Resumed first = ask_health(ctx.get(), running->port(), nullptr);
  ASSERT_NE(first.answer.find("HTTP/1.1 200"), std::string::npos) << first.answer;
  ASSERT_TRUE(first.session);
  ASSERT_EQ(SSL_SESSION_is_resumable(first.session.get()), 1) << "no ticket came";
  constexpr std::size_t CONNECTIONS = 48;
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    const Resumed again = ask_health(ctx.get(), running->port(), first.session.get());
    ASSERT_NE(again.answer.find("HTTP/1.1 200"), std::string::npos) << "connection " << i << ": " << again.answer;
    EXPECT_TRUE(again.reused) << "connection " << i;
  }
  const auto accepted = running->accepted_per_io_thread();
  ASSERT_EQ(accepted.size(), 4u);
  for (std::size_t t = 0; t < accepted.size(); ++t) EXPECT_GT(accepted[t], 0u) << "I/O thread " << t;
}

}  // namespace
}  // namespace kelo::test
