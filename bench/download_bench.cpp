// Driver of bench/download-bench.sh, in two modes:
//   serve <profile dir> <file> <port file>
//     serves <file> at /authapi/api/download (with Range) over HTTPS on
//     127.0.0.1 with the profile's certificate, writes the port to <port file>
//     and runs until SIGTERM or SIGINT;
//   fetch <profile dir> <base url> <ticket> <destination> <size> <sha256>
//     runs the launcher's verified download of that file and prints the time.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "api/download_request.hpp"
#include "install/download.hpp"
#include "support/tls_server.hpp"

namespace {

int serve(const std::filesystem::path& profile, const std::filesystem::path& file, const std::string& port_file) {
  // Block the stop signals in every thread; this one waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kelo::test::TlsServer server({profile / "tls.crt", profile / "tls.key"});
  const auto size = std::filesystem::file_size(file);
  server.handle("GET", "/authapi/api/download", [&](const kelo::test::RecordedRequest& request) {
    kelo::test::Reply reply;
    reply.body_file = file;
    reply.piece_size = 1 << 20;
    if (auto range = request.header("Range"); range && range->starts_with("bytes=")) {
      reply.status = 206;
      reply.body_file_offset = std::stoull(range->substr(6));
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(reply.body_file_offset) + "-" +
                                                      std::to_string(size - 1) + "/" + std::to_string(size));
    }
    return reply;
  });
  std::ofstream(port_file) << server.port() << "\n";
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int fetch(const std::filesystem::path& profile, const std::string& base_url, const std::string& ticket,
          const std::filesystem::path& destination, std::uint64_t size, const std::string& sha256) {
  const auto signer = kelo::test::TestSigner::from_file(profile / "signing.key");
  auto client =
      kelo::make_api_client({base_url, kelo::test::certificate_sha256(profile / "tls.crt"), signer.public_key_hex()});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  auto url = kelo::download_url(**client, ticket);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  auto folder = kelo::platform::SafeFolder::open(destination.parent_path(), true, true);
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().text.c_str());
    return 1;
  }
  auto file = kelo::download_verified_file(**client, ticket, *folder, destination.filename(), size, sha256, *url,
                                           "下载中", nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    if (args.size() == 5 && args[1] == "serve") return serve(args[2], args[3], args[4]);
    if (args.size() == 8 && args[1] == "fetch") {
      return fetch(args[2], args[3], args[4], args[5], std::stoull(args[6]), args[7]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s serve <profile dir> <file> <port file>\n"
               "       %s fetch <profile dir> <base url> <ticket> <destination> <size> <sha256>\n",
               argv[0], argv[0]);
  return 2;
}
