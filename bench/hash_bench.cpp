// Argon2id alone, for bench/server-bench.sh: hashes passwords at the
// production cost, one after another on one thread (the server's way: each
// hashing thread keeps its area), for the given seconds, and prints how many.
// usage: kelo-hash-bench <seconds>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "service/passwords.hpp"

int main(int argc, char** argv) {
  int seconds = 0;
  const std::string_view text = argc == 2 ? argv[1] : "";
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
    std::fputs("usage: kelo-hash-bench <seconds>\n", stderr);
    return 2;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long done = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (!kelo::server::hash_password("bench-password")) {
      std::fputs("kelo-hash-bench: hashing failed\n", stderr);
      return 1;
    }
    ++done;
  }
  std::printf("%ld\n", done);
  return 0;
}
