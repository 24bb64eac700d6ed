// An LD_PRELOAD shim for the load generator (bench/server-bench.sh): every
// TCP socket it connects to a 127.x address is first bound to a source
// address of its own, 127.0.1.1 and up (KELO_SPREAD_ADDRESSES of them,
// 4000 unless told), so the server sees many clients, not one, and its caps
// per address and per network are not what is measured.
// build: c++ -O2 -shared -fPIC -o source_spread.so source_spread.cpp -ldl
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

namespace {

using ConnectCall = int (*)(int, const sockaddr*, socklen_t);

unsigned address_count() {
  static const unsigned count = [] {
    const char* text = std::getenv("KELO_SPREAD_ADDRESSES");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 && n <= 60000 ? static_cast<unsigned>(n) : 4000U;
  }();
  return count;
}

std::atomic<unsigned> next{0};

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto real = reinterpret_cast<ConnectCall>(dlsym(RTLD_NEXT, "connect"));
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in) &&
      (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127) {
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 && bound.sin_port == 0) {
      const unsigned n = next.fetch_add(1, std::memory_order_relaxed) % address_count();
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl((127U << 24) | ((1 + n / 250) << 8) | (1 + n % 250));
      const int on = 1;
      // The port is chosen at connect, for the pair of addresses.
      (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      (void)bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    }
  }
  return real(fd, address, length);
}
