// A hostile HTTPS peer against the API client. The peer holds the test
// profile's certificate, so the client's pin accepts it, and answers every
// request with a mutation of a genuine answer: bad status lines, wrong, huge,
// negative or duplicated Content-Length, broken chunked coding, header floods,
// overlong lines, stalls, early and abrupt closes, flipped bytes. For each
// case the client must return by itself (its deadlines, not the peer, end
// stalls), must not crash, and must never accept an answer that is not the
// genuine signed one with a success status.
//
//   kelo-fuzz-peer <cases> <seed> [<seconds>]
//
// Runs the cases (or stops when the seconds are up) and prints a summary; the
// exit code is 1 on the first broken rule, with the case that broke it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/download_request.hpp"
#include "raw_tls_peer.hpp"
#include "support/tls_server.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

// How long one case may take before it counts as a hang: far above every
// deadline of the client under test.
constexpr auto HANG_LIMIT = 60s;
const ClientTimeouts TIMEOUTS{5s, 500ms};
constexpr auto STALL = 700ms;  // longer than the client's waits

constexpr int MALFORMED = -1;

struct Answer {
  std::string status_line = "HTTP/1.1 200 OK";
  std::vector<std::string> headers;
  std::string body;
  int status = 200;  // what the status line says, or MALFORMED: the client may read it either way
};

// How the answer is sent.
struct Delivery {
  bool stall_before_head = false;
  std::size_t trickled_lines = 0;  // head lines sent one by one with pauses
  bool stall_in_body = false;
  std::optional<std::size_t> close_after;  // body bytes sent before the connection closes
  bool abrupt_close = false;
};

struct Case {
  bool download = false;
  std::vector<std::string> mutations;  // what was done, for the report
  Delivery delivery;
  RawScript script;
};

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& options) {
  return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
}

std::size_t below(std::mt19937_64& rng, std::size_t n) {
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// One mutation of the answer, or of the way it is sent (stalls, closes),
// described by its name.
using Mutation = std::function<void(std::mt19937_64&, Answer&, Case&)>;

std::vector<std::pair<std::string, Mutation>> mutations() {
  std::vector<std::pair<std::string, Mutation>> all;
  all.emplace_back("status line", [](std::mt19937_64& rng, Answer& a, Case&) {
    struct Line {
      std::string text;
      int status;
    };
    static const std::vector<Line> lines = {
        {"HTTP/1.1 302 Found", 302},
        {"HTTP/1.1 500 Internal Server Error", 500},
        {"HTTP/1.1 999 Whatever", 999},
        {"HTTP/1.1 -200 OK", MALFORMED},
        {"HTTP/1.1 200000000000000000000 OK", MALFORMED},
        {"HTTP/9.9 200 OK", MALFORMED},
        {"HTTP/1.1 20 OK", MALFORMED},
        {"HTTP/1.1", MALFORMED},
        {"ICY 200 OK", MALFORMED},
        {"", MALFORMED},
        {"HTTP/1.1 200 OK\r\nHTTP/1.1 200 OK", MALFORMED},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 200},
        {"HTTP/1.1 101 Switching Protocols", 101},
        {"HTTP/1.1 204 No Content", 204},
        {"HTTP/1.1 206 Partial Content", 206},
        {"HTTP/1.1 200 " + std::string(100'000, 'K'), MALFORMED},
    };
    const Line& line = lines[below(rng, lines.size())];
    a.status_line = line.text;
    a.status = line.status;
  });
  all.emplace_back("content-length", [](std::mt19937_64& rng, Answer& a, Case&) {
    const std::string real = std::to_string(a.body.size());
    const std::string value =
        pick(rng, {std::to_string(a.body.size() + 1 + below(rng, 100)), std::to_string(below(rng, a.body.size() + 1)),
                   "99999999999999999999999", "18446744073709551615", "9223372036854775807", "-5", "-0", "+" + real,
                   "0x10", "", " " + real + " ", real + ", " + real, real + "0", "1e3"});
    a.headers.push_back("Content-Length: " + value);
  });
  all.emplace_back("duplicate content-length", [](std::mt19937_64& rng, Answer& a, Case&) {
    a.headers.push_back("Content-Length: " + std::to_string(a.body.size()));
    a.headers.push_back("Content-Length: " +
                        pick(rng, {"0", std::to_string(a.body.size() / 2), std::to_string(a.body.size() + 5)}));
  });
  all.emplace_back("chunked", [](std::mt19937_64& rng, Answer& a, Case&) {
    a.headers.push_back("Transfer-Encoding: chunked");
    std::string coded = chunked(a.body, 1 + below(rng, 300));
    switch (below(rng, 9)) {
      case 0: break;  // well formed
      case 1: coded = "zz\r\n" + coded; break;
      case 2: coded = "ffffffffffffffffffff\r\n" + coded; break;
      case 3: coded = "-1\r\n" + coded; break;
      case 4: coded.resize(coded.size() - 5); break;  // no last chunk
      case 5: coded.insert(below(rng, coded.size()), "\r\n"); break;
      case 6: coded = coded.substr(0, coded.size() - 2) + "X-Trailer: " + std::string(5000, 't') + "\r\n\r\n"; break;
      case 7: coded = "5;ext=" + std::string(70'000, 'e') + "\r\nabcde\r\n" + coded; break;
      default: coded.replace(below(rng, coded.size()), 1, 1, static_cast<char>(below(rng, 256))); break;
    }
    if (below(rng, 3) == 0) a.headers.push_back("Content-Length: " + std::to_string(a.body.size()));
    a.body = coded;
  });
  all.emplace_back("header flood", [](std::mt19937_64& rng, Answer& a, Case&) {
    const std::size_t count = 100 + below(rng, 20'000);
    for (std::size_t i = 0; i < count; ++i) a.headers.push_back("X-F" + std::to_string(i) + ": v");
  });
  all.emplace_back("overlong header line", [](std::mt19937_64& rng, Answer& a, Case&) {
    a.headers.push_back("X-Long: " + std::string(1000 + below(rng, 400'000), 'L'));
  });
  all.emplace_back("malformed header lines", [](std::mt19937_64& rng, Answer& a, Case&) {
    a.headers.push_back(
        pick(rng, {"no colon here", ": empty name", " folded continuation", std::string("X-Nul: a\0b", 10),
                   "X-Bare-CR: a\rb", "Content-Type", "ETag: \x01\x7f", "Transfer-Encoding: gzip"}));
  });
  all.emplace_back("stall before head",
                   [](std::mt19937_64&, Answer&, Case& c) { c.delivery.stall_before_head = true; });
  all.emplace_back("trickled head", [](std::mt19937_64&, Answer&, Case& c) { c.delivery.trickled_lines = 10; });
  all.emplace_back("stall in body", [](std::mt19937_64&, Answer&, Case& c) { c.delivery.stall_in_body = true; });
  all.emplace_back("early close", [](std::mt19937_64& rng, Answer&, Case& c) {
    c.delivery.close_after = below(rng, 400);
    c.delivery.abrupt_close = below(rng, 2) == 0;
  });
  all.emplace_back("flipped bytes", [](std::mt19937_64& rng, Answer& a, Case&) {
    for (std::size_t i = 0, n = 1 + below(rng, 4); i < n && !a.body.empty(); ++i) {
      a.body[below(rng, a.body.size())] ^= static_cast<char>(1 + below(rng, 255));
    }
  });
  all.emplace_back("extra bytes after the body", [](std::mt19937_64& rng, Answer& a, Case&) {
    a.headers.push_back("Content-Length: " + std::to_string(a.body.size()));
    a.body += pick(rng, {"HTTP/1.1 200 OK\r\n\r\n", std::string(70'000, 'x'), "}"});
  });
  return all;
}

// Renders the answer into the script as the delivery asks: head lines (the
// first ones trickled), then the body, stalled half-way or cut short.
RawScript render(const Answer& a, const Delivery& delivery) {
  RawScript script;
  script.abrupt_close = delivery.abrupt_close;
  if (delivery.stall_before_head) script.steps.push_back({"", STALL});
  bool has_length = false;
  bool chunked_body = false;
  for (const auto& header : a.headers) {
    has_length = has_length || header.starts_with("Content-Length:");
    chunked_body = chunked_body || header == "Transfer-Encoding: chunked";
  }
  std::string head = a.status_line + "\r\n";
  for (std::size_t i = 0; i < delivery.trickled_lines; ++i) {
    script.steps.push_back({head, 150ms});
    head = "X-Trickle: " + std::to_string(i) + "\r\n";
  }
  for (const auto& header : a.headers) head += header + "\r\n";
  if (!has_length && !chunked_body) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "\r\n";
  std::string whole = head + a.body;
  if (delivery.close_after) whole.resize(std::min(whole.size(), head.size() + *delivery.close_after));
  if (delivery.stall_in_body) {
    const std::size_t split = std::min(whole.size(), head.size() + a.body.size() / 2);
    script.steps.push_back({whole.substr(0, split), STALL});
    script.steps.push_back({whole.substr(split)});
  } else {
    script.steps.push_back({whole});
  }
  return script;
}

struct Totals {
  std::size_t cases = 0, accepted = 0, refused = 0;
};

int run(std::size_t cases, std::uint64_t seed, std::chrono::seconds budget) {
  const TestProfile profile = test_profile();
  const TestSigner signer = TestSigner::from_file(profile.signing_key);
  const nlohmann::json genuine_data = {{"ok", "true"}, {"name", "genuine"}, {"versions", "1.21.1"}};
  const std::string genuine_envelope = signer.envelope(genuine_data);
  std::string genuine_file;
  for (int i = 0; genuine_file.size() < 150'000; ++i) genuine_file += std::to_string(i) + ";";

  std::mutex mutex;
  RawScript current;
  RawTlsPeer peer(profile.certificate.cert, profile.certificate.key, [&](const std::string&) {
    std::lock_guard lock(mutex);
    return current;
  });
  const TrustConfig trust{peer.origin() + "/authapi", profile.certificate.sha256, profile.public_key_hex};
  auto made = make_api_client(trust, TIMEOUTS);
  if (!made) {
    std::fprintf(stderr, "client: %s\n", made.error().c_str());
    return 1;
  }
  ApiClient& client = **made;
  // The genuine answer goes to a client with the usual waits, so a slow machine
  // cannot make it fail.
  auto patient = make_api_client(trust);
  if (!patient) {
    std::fprintf(stderr, "client: %s\n", patient.error().c_str());
    return 1;
  }

  // A hang is a broken rule: the watchdog ends the run with the case.
  std::atomic<std::int64_t> case_started{0};
  std::string description;
  std::mutex description_mutex;
  std::atomic<bool> finished = false;
  std::thread watchdog([&] {
    while (!finished) {
      std::this_thread::sleep_for(200ms);
      const std::int64_t started = case_started;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (started != 0 && now - started > std::chrono::nanoseconds(HANG_LIMIT).count()) {
        std::lock_guard lock(description_mutex);
        std::fprintf(stderr, "HANG: the client did not return: %s\n", description.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  });

  const auto all = mutations();
  std::mt19937_64 rng(seed);
  Totals totals;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  int failure = 0;
  for (std::size_t n = 0; n < cases && std::chrono::steady_clock::now() < deadline; ++n) {
    Case c;
    c.download = n > 0 && below(rng, 3) == 0;
    Answer answer;
    answer.body = c.download ? genuine_file : genuine_envelope;
    answer.headers.push_back(c.download ? "Content-Type: application/octet-stream" : "Content-Type: application/json");
    // Case 0 is the genuine answer: the peer and the client work at all.
    const std::size_t count = n == 0 ? 0 : 1 + below(rng, 3);
    for (std::size_t m = 0; m < count; ++m) {
      const auto& [name, mutate] = all[below(rng, all.size())];
      c.mutations.push_back(name);
      mutate(rng, answer, c);
    }
    c.script = render(answer, c.delivery);
    std::string what = "case " + std::to_string(n) + (c.download ? " (download):" : " (signed):");
    for (const auto& name : c.mutations) what += " " + name + ";";
    {
      std::lock_guard lock(description_mutex);
      description = what;
    }
    {
      std::lock_guard lock(mutex);
      current = c.script;
    }
    case_started = std::chrono::steady_clock::now().time_since_epoch().count();

    std::string broken;
    bool accepted = false;
    if (c.download) {
      auto response = request_download(client, std::string(64, 'a'), 0);
      if (response) {
        accepted = true;
        if (response->status != 200 && response->status != 206) broken = "accepted a status other than 200 and 206";
        if (answer.status != MALFORMED && answer.status != 200 && answer.status != 206)
          broken = "accepted a status line that says " + std::to_string(answer.status);
        std::vector<std::uint8_t> buffer(65'536);
        std::string body;
        for (;;) {
          auto got = response->body.read(buffer);
          if (!got) break;
          if (*got == 0) break;
          body.append(reinterpret_cast<const char*>(buffer.data()), *got);
          if (body.size() > (64u << 20)) {
            broken = "a body without end was read";
            break;
          }
        }
      }
    } else {
      const auto payload = signed_request(n == 0 ? **patient : client, "/api/health", {});
      if (payload) {
        accepted = true;
        if (*payload != Payload{{"ok", "true"}, {"name", "genuine"}, {"versions", "1.21.1"}})
          broken = "accepted a payload that is not the signed one";
        if (answer.status != MALFORMED && (answer.status < 200 || answer.status > 299))
          broken = "accepted an answer whose status line says " + std::to_string(answer.status);
      } else if (n == 0) {
        broken = "the genuine answer was refused: " + payload.error().message;
      }
    }
    case_started = 0;
    ++totals.cases;
    ++(accepted ? totals.accepted : totals.refused);
    if (!broken.empty()) {
      std::fprintf(stderr, "BROKEN: %s: %s\n", what.c_str(), broken.c_str());
      failure = 1;
      break;
    }
  }
  finished = true;
  watchdog.join();
  std::printf("hostile peer: %zu cases (seed %llu), %zu accepted, %zu refused, %zu connections%s\n", totals.cases,
              static_cast<unsigned long long>(seed), totals.accepted, totals.refused, peer.connections(),
              failure == 0 ? "; every case returned and no forged answer was accepted" : "");
  return failure;
}

}  // namespace
}  // namespace kelo::test

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <cases> <seed> [<seconds>]\n", argv[0]);
    return 2;
  }
  const std::size_t cases = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const long seconds = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 3600;
  try {
    return kelo::test::run(cases, seed, std::chrono::seconds(seconds));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hostile peer: %s\n", error.what());
    return 1;
  }
}
