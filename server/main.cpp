// kelo-server: the reference account server and its operator commands.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "sign_manifest.hpp"
#include "signing_key.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelo-server <command> [options]\n"
    "\n"
    "commands:\n"
    "  sign-manifest --key <signing key file> <payload.json>\n"
    "      print the signed form of a release manifest payload\n"
    "  help\n"
    "      print this text\n";

// The returned 1 is the process's exit status, so a command can report and leave in one statement.
int fail(const std::string& message) {
  kelo::platform::write_stderr("kelo-server: " + message + "\n");
  return 1;
}

int cmd_sign_manifest(const std::vector<std::string>& args) {
  std::string key_path;
  std::string payload_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // --key takes the argument after it as its value, and a repeated --key replaces the earlier
    // one. As the last argument it has no value: it fails this test, and the next one too because
    // it begins with "--", so it is reported as unexpected.
    if (args[i] == "--key" && i + 1 < args.size()) {
      key_path = args[++i];
    } else if (payload_path.empty() && !args[i].starts_with("--")) {
      payload_path = args[i];
    } else {
      return fail("sign-manifest: unexpected argument \"" + args[i] + "\"\n" + kUsage);
    }
  }
  if (key_path.empty() || payload_path.empty())
    return fail(std::string("sign-manifest needs --key and a payload file\n") + kUsage);
  auto key = kelo::server::load_signing_key(key_path);
  if (!key) return fail(key.error());
  auto payload = kelo::platform::read_whole_file(payload_path);
  if (!payload) return fail("cannot read " + payload_path + ": " + payload.error().text);
  auto signed_text = kelo::server::sign_manifest(*payload, *key);
  if (!signed_text) return fail(signed_text.error());
  kelo::platform::write_stdout(*signed_text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelo::platform::prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  // A call with no command prints the same text as help but exits with 1, so a script can tell it
  // from a request for help.
  if (args.size() < 2 || args[1] == "help" || args[1] == "--help" || args[1] == "-h") {
    kelo::platform::write_stdout(kUsage);
    return args.size() < 2 ? 1 : 0;
  }
  // Fewer than two arguments returned above, so begin() + 2 is at most end(); a command given
  // alone leaves this list empty.
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (args[1] == "sign-manifest") return cmd_sign_manifest(rest);
  return fail("unknown command \"" + args[1] + "\"\n" + kUsage);
}
