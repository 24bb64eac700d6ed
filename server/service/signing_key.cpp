#include "service/signing_key.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kelo::server {

std::expected<Ed25519KeyPair, std::string> load_signing_key(const std::filesystem::path& path) {
  const std::string where = platform::path_text(path);
  auto owner_only = platform::private_to_owner(path);
  if (!owner_only) return std::unexpected("cannot read signing key " + where + ": " + owner_only.error().text);
  if (!*owner_only) return std::unexpected("signing key " + where + " must be readable by its owner only (chmod 600)");
  auto text = platform::read_whole_file(path);
  if (!text) return std::unexpected("cannot read signing key " + where + ": " + text.error().text);
  auto seed = decode_hex(*text);
  std::ranges::fill(*text, '\0');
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
