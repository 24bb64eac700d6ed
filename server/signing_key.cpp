/*
 * Turns a file of 64 hexadecimal characters into an Ed25519 key pair, refusing it before the read
 * when group or others have any permission on it.
 */
#include "signing_key.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kelo::server {

std::expected<Ed25519KeyPair, std::string> load_signing_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected("cannot read signing key " + path.string() + ": " + std::strerror(errno));
  }
  // The mask covers all group and other bits: 0600 and 0400 pass, while 0640 leaves 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected("signing key " + path.string() + " must be readable by its owner only (chmod 600)");
  }
  auto text = platform::read_whole_file(path);
  if (!text) return std::unexpected("cannot read signing key " + path.string() + ": " + text.error().text);
  auto seed = decode_hex(*text);
  // Overwritten before the check, so that the return for a malformed key passes here too.
  std::ranges::fill(*text, '\0');
  if (!seed || seed->size() != 32) {
    return std::unexpected("signing key " + path.string() + " must hold 64 hexadecimal characters");
  }
  std::array<std::uint8_t, 32> bytes{};
  std::ranges::copy(*seed, bytes.begin());
  std::ranges::fill(*seed, 0);
  auto pair = ed25519_keypair_from_seed(bytes);
  std::ranges::fill(bytes, 0);
  return pair;
}

}  // namespace kelo::server
