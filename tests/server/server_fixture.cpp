#include "server_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/text.hpp"
#include "service/launchers.hpp"
#include "service/releases.hpp"
#include "storage/open_storage.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::test {

namespace fs = std::filesystem;

// Keeps the low byte of each mt19937 output; the standard fixes that sequence, so a seed gives the
// same bytes on different platforms.
std::string make_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& ch : out) ch = static_cast<char>(rng() & 0xff);
  return out;
}

std::string launcher_bytes(const std::string& version, std::size_t size, unsigned seed) {
  std::string out = make_bytes(size, seed);
  const std::string marker = std::string(kelo::LAUNCHER_VERSION_MARKER) + version + '\0';
  if (out.size() < marker.size()) throw std::runtime_error("a launcher build is larger than its marker");
  out.replace(out.size() / 2, marker.size(), marker);
  return out;
}

std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // A pair writes at least its '=', so out is empty only before the first pair, even if names
    // and values are empty.
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      // unsigned char keeps bytes above 127 positive, so ch >> 4 stays a valid index into HEX. A
      // comma, 0x2C, gives digits 2 and 12 and becomes %2C.
      for (const unsigned char ch : *part) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '*' ||
            ch == '-' || ch == '.' || ch == '_') {
          out += static_cast<char>(ch);
        } else if (ch == ' ') {
          out += '+';
        } else {
          static constexpr char HEX[] = "0123456789ABCDEF";
          out += '%';
          out += HEX[ch >> 4];
          out += HEX[ch & 15];
        }
      }
      // Compares addresses, not text, so a pair whose name equals its value still gets one '='.
      if (part == &name) out += '=';
    }
  }
  return out;
}

// temp is declared before data, so the folder path exists when data is derived from it. Failure
// throws because gtest's fatal assertions cannot be used in a constructor.
ServerTest::ServerTest() : data(temp / "data") {
  server::InitOptions options;
  options.root = data;
  options.base_url = "https://127.0.0.1:" + std::to_string(KELO_TEST_PORT) + "/authapi";
  options.hosts = {"127.0.0.1", "localhost"};
  auto made = server::init_data_dir(options);
  if (!made) throw std::runtime_error(made.error());
  profile = *made;
}

void ServerTest::publish(const ReleaseFiles& release) {
  const fs::path source = temp / ("source-" + release.version);
  fs::create_directories(source);
  write_file(source / release.jar_name, release.jar);
  server::NewRelease request{release.version, source / release.jar_name, std::nullopt};
  if (release.dll) {
    write_file(source / "keloguard.dll", *release.dll);
    request.protection = source / "keloguard.dll";
  }
  auto storage = open_storage();
  auto added = server::add_release(server::DataDir{data}, *storage, request, now_.load());
  // On failure this leaves only publish(), not the calling test, and published gets no entry.
  ASSERT_TRUE(added) << added.error();
  published[release.version] = release;
}

void ServerTest::publish_demo_releases() {
  publish({"1.21.1", "kelo-demo-1.21.1.jar", make_bytes(300'000, 1), std::nullopt});
  publish({"1.21.11", "kelo-demo-1.21.11.jar", make_bytes(1'200'000, 2), make_bytes(70'000, 3)});
}

server::Launcher ServerTest::publish_launcher(const std::string& platform, const std::string& version,
                                              const std::string& contents) {
  const fs::path source = temp / ("launcher-" + platform + "-" + version);
  write_file(source, contents);
  auto storage = open_storage();
  auto added = server::add_launcher(server::DataDir{data}, *storage, {platform, version, source}, now_.load());
  if (!added) ADD_FAILURE() << added.error();
  return added ? *added : server::Launcher{};
}

void ServerTest::start(server::ServeOptions options) {
  options.data_dir = data;
  if (options.database.empty()) options.database = database;
  options.listen_host = "127.0.0.1";
  options.listen_port = 0;
  if (options.log_file.empty()) options.access_log = false;
  options.clock = [this] { return now_.load(); };
  auto started = server::RunningServer::start(options);
  ASSERT_TRUE(started) << started.error();
  running = std::move(*started);
}

void ServerTest::stop() {
  if (running) running->stop();
  running.reset();
}

std::unique_ptr<server::Storage> ServerTest::open_storage() const {
  auto storage = server::open_chosen_storage(data / "kelo.db", database);
  if (!storage) throw std::runtime_error(storage.error());
  return std::move(*storage);
}

std::string ServerTest::base_url() const { return "https://127.0.0.1:" + std::to_string(running->port()) + "/authapi"; }

std::unique_ptr<httplib::SSLClient> ServerTest::client() const {
  auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", running->port());
  // This client does not check certificates; the signature check in parse_answer() ties an answer
  // to the server's key.
  cli->enable_server_certificate_verification(false);
  cli->set_connection_timeout(10);
  // Answers that wait for many password hashes on a busy machine take long.
  cli->set_read_timeout(120);
  return cli;
}

std::unique_ptr<httplib::SSLClient> ServerTest::client_from(const std::string& source) const {
  auto cli = client();
  // Binds the local end to source, which the server then sees as the peer address.
  cli->set_interface(source);
  return cli;
}

ApiAnswer ServerTest::read_answer(const httplib::Result& result) const {
  // A transport failure is recorded and yields a default answer with status 0 and no data.
  if (!result) {
    ADD_FAILURE() << "no response: " << httplib::to_string(result.error());
    return ApiAnswer{};
  }
  return parse_answer(result->status, result->body);
}

ApiAnswer ServerTest::parse_answer(int status, const std::string& body) const {
  ApiAnswer answer;
  answer.status = status;
  auto json = parse_json_strict(body);
  // Each condition guards the next, so data and sig are indexed only once they are known to exist.
  if (!json || !json->is_object() || !json->contains("data") || !(*json)["data"].is_object() ||
      !json->contains("sig") || !(*json)["sig"].is_string()) {
    ADD_FAILURE() << "not a signed envelope: " << body.substr(0, 200);
    return answer;
  }
  const auto& data_json = (*json)["data"];
  for (const auto& [name, value] : data_json.items()) {
    EXPECT_TRUE(value.is_string()) << name;
    if (value.is_string()) answer.data[name] = value.get<std::string>();
  }
  auto key = decode_hex(profile.server_public_key);
  auto sig = decode_hex((*json)["sig"].get<std::string>());
  // The signed message is rebuilt from the parsed data object, not cut from the body text. A key
  // or signature that fails to decode gives false before it is dereferenced.
  answer.signature_ok = key && sig && ed25519_verify_strict(*key, *sig, canonical_message(data_json));
  EXPECT_TRUE(answer.signature_ok) << body;
  EXPECT_LE(body.size(), 65'536U);
  return answer;
}

ApiAnswer ServerTest::post(const std::string& path, const std::string& body, const std::string& content_type) const {
  auto cli = client();
  return read_answer(cli->Post(("/authapi" + path).c_str(), body, content_type.c_str()));
}

ApiAnswer ServerTest::register_account(const std::string& name, const std::string& password) const {
  return post("/api/register", form({{"username", name}, {"password", password}}));
}

ApiAnswer ServerTest::login(const std::string& name, const std::string& password) const {
  return post("/api/login", form({{"username", name}, {"password", password}}));
}

ApiAnswer ServerTest::login_from(const std::string& source, const std::string& name,
                                 const std::string& password) const {
  auto cli = client_from(source);
  return read_answer(cli->Post("/authapi/api/login", form({{"username", name}, {"password", password}}),
                               "application/x-www-form-urlencoded"));
}

std::string ServerTest::login_token(const std::string& name, const std::string& password) const {
  const ApiAnswer answer = login(name, password);
  // Does not stop the test: after a refused login without a token field, the caller gets an empty
  // string.
  EXPECT_EQ(answer["ok"], "true") << answer["msg"];
  return answer["token"];
}

ApiAnswer ServerTest::prepare(const std::string& token, const std::string& version,
                              const std::optional<std::string>& install_fp, const std::string& launcher) const {
  std::string body = form({{"token", token}, {"version", version}, {"launcher", launcher}});
  // Without a value the field is left out altogether, while an empty string would still send
  // "installFp=".
  if (install_fp) body += "&" + form({{"installFp", *install_fp}});
  return post("/api/download-prepare", body);
}

// Returns the raw result because a successful answer is file content, not a signed envelope. The
// ticket goes into the URL unescaped, so it must hold only URL-safe characters.
httplib::Result ServerTest::download(const std::string& ticket, const httplib::Headers& headers) const {
  auto cli = client();
  return cli->Get(("/authapi/api/download?dl=" + ticket).c_str(), headers);
}

ApiAnswer ServerTest::launcher(const std::string& platform, const std::string& source) const {
  auto cli = client_from(source);
  return read_answer(
      cli->Post("/authapi/api/launcher", form({{"platform", platform}}), "application/x-www-form-urlencoded"));
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kelo::test
