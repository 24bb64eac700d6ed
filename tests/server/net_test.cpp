// The account server's socket calls on real loopback sockets: a transfer that
// a signal interrupts (a handler installed without SA_RESTART, as a program
// may have one) is made again and ends with the bytes, not with a failure.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/net.hpp"

namespace kelo::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::atomic<int> signals_caught{0};

void count_signal(int) { signals_caught.fetch_add(1); }

// SIGUSR1 counted, and interrupting the call it lands in (no SA_RESTART),
// for as long as the object lives.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = sigaction(SIGUSR1, &action, &previous_) == 0;
  }
  ~InterruptingSignal() {
    if (installed_) sigaction(SIGUSR1, &previous_, nullptr);
  }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;
  [[nodiscard]] bool installed() const { return installed_; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Two ends of a TCP connection on loopback, blocking, and a thread that may
// read the far end until the connection ends.
struct Connected {
  net::io_context io;
  tcp::socket near{io};
  tcp::socket far{io};
  std::thread drain;
  Connected() {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
  }
  ~Connected() {
    boost::system::error_code ignored;
    near.shutdown(tcp::socket::shutdown_both, ignored);
    if (drain.joinable()) drain.join();
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;
};

// The system call a thread is blocked in (its number), or -1 while it runs.
long blocked_in(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Interrupts `thread` up to `times` times, each time once it is blocked in
// `syscall` (again), until it has finished; how many signals it caught
// there.
int interrupt_while_blocked(pthread_t thread, const std::atomic<pid_t>& id, const std::atomic<bool>& finished,
                            long syscall, int times) {
  using namespace std::chrono_literals;
  int caught = 0;
  for (int sent = 0; sent < times; ++sent) {
    bool blocked = false;
    for (int look = 0; look < 5000 && !blocked && !finished.load(); ++look) {
      blocked = id.load() != 0 && blocked_in(id.load()) == syscall;
      if (!blocked) std::this_thread::sleep_for(1ms);
    }
    if (!blocked) break;
    const int before = signals_caught.load();
    if (pthread_kill(thread, SIGUSR1) != 0) break;
    for (int look = 0; look < 5000 && signals_caught.load() == before; ++look) std::this_thread::sleep_for(1ms);
    if (signals_caught.load() == before) break;
    ++caught;
  }
  return caught;
}

struct InterruptedRow {
  const char* name;
  long syscall;  // what the transfer blocks in
  // Makes the near end's transfer block (run before it starts).
  std::function<void(Connected&)> prepare;
  // The transfer on the near end, on a thread of its own.
  std::function<platform::SocketTransfer(Connected&)> transfer;
  // Lets it finish (run once it was interrupted).
  std::function<void(Connected&)> release;
};

TEST(SocketTransfers, ASignalDuringABlockedTransferIsNotItsEnd) {
  constexpr std::size_t PIECE = 64 * 1024;
  const InterruptedRow rows[] = {
      {"a receive waiting for data", SYS_recvfrom, [](Connected&) {},
       [](Connected& c) {
         std::array<char, 16> into{};
         return platform::receive_some(c.near.native_handle(), into.data(), into.size());
       },
       [](Connected& c) { net::write(c.far, net::buffer(std::string("hello"))); }},
      {"a send waiting for room", SYS_sendto,
       [](Connected& c) {
         // Full: the peer reads nothing until the send has been interrupted.
         const std::vector<char> filler(PIECE, 'f');
         c.near.non_blocking(true);
         for (int i = 0; i < 10000; ++i) {
           if (platform::send_some(c.near.native_handle(), filler.data(), filler.size()).outcome !=
               platform::SocketIo::Moved) {
             break;
           }
         }
         c.near.non_blocking(false);
       },
       [](Connected& c) {
         const std::vector<char> more(PIECE, 'm');
         return platform::send_some(c.near.native_handle(), more.data(), more.size());
       },
       [](Connected& c) {
         c.drain = std::thread([&c] {
           std::vector<char> sink(PIECE);
           boost::system::error_code ec;
           for (int reads = 0; reads < 100000 && !ec; ++reads) c.far.read_some(net::buffer(sink), ec);
         });
       }},
  };
  const InterruptingSignal signal;
  ASSERT_TRUE(signal.installed());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = std::make_unique<Connected>();
    row.prepare(*c);
    std::atomic<pid_t> id{0};
    std::atomic<bool> finished{false};
    platform::SocketTransfer done;
    std::thread worker([&] {
      id = static_cast<pid_t>(::syscall(SYS_gettid));
      done = row.transfer(*c);
      finished = true;
    });
    const int caught = interrupt_while_blocked(worker.native_handle(), id, finished, row.syscall, 3);
    row.release(*c);
    worker.join();
    ASSERT_GT(caught, 0) << "the transfer was never seen blocked";
    EXPECT_EQ(done.outcome, platform::SocketIo::Moved) << "after " << caught << " signal(s)";
    EXPECT_GT(done.bytes, 0u);
  }
}

}  // namespace
}  // namespace kelo::test
