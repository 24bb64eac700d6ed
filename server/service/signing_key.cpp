/*
 * Turns a signing key file into an Ed25519 key pair: load_signing_key reads the file and hands its
 * text to signing_key_from_text, which decodes the seed; either one reports failure as a message
 * naming the file.
 */
#include "service/signing_key.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace kelo::server {

std::expected<Ed25519KeyPair, std::string> load_signing_key(const std::filesystem::path& path) {
  const std::string where = platform::path_text(path);
  auto text = platform::read_owner_only_file(path);
  if (!text) return std::unexpected("cannot read signing key " + where + ": " + text.error().text);
  // A read that succeeds but yields no text means the permissions were refused.
  if (!*text) return std::unexpected("signing key " + where + " must be readable by its owner only (chmod 600)");
  return signing_key_from_text(**text, where);
}

std::expected<Ed25519KeyPair, std::string> signing_key_from_text(std::string& text, const std::string& where) {
  auto seed = decode_hex(text);
  // Wiped before the checks, so text that fails them is cleared too.
  std::ranges::fill(text, '\0');
  if (!seed || seed->size() != 32) {
    return std::unexpected("signing key " + where + " must hold 64 hexadecimal characters");
  }
  std::array<std::uint8_t, 32> bytes{};
  std::ranges::copy(*seed, bytes.begin());
  std::ranges::fill(*seed, 0);
  auto pair = ed25519_keypair_from_seed(bytes);
  std::ranges::fill(bytes, 0);
  return pair;
}

}  // namespace kelo::server
