/*
 * Decodes the header in two steps: the fixed part tells the caller how much more to read, then
 * both parts together yield the address; the second step does not check the signature again, so it
 * must follow a successful first.
 */
#include "front/proxy_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace kelo::server {
namespace {

constexpr std::array<std::uint8_t, 12> SIGNATURE{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr std::uint8_t COMMAND_LOCAL = 0x20;
constexpr std::uint8_t COMMAND_PROXY = 0x21;
constexpr std::uint8_t TCP_OVER_IPV4 = 0x11;
constexpr std::uint8_t TCP_OVER_IPV6 = 0x21;

}  // namespace

std::expected<std::size_t, std::string> proxy_header_length(std::span<const std::uint8_t, PROXY_FIXED_BYTES> fixed) {
  if (!std::equal(SIGNATURE.begin(), SIGNATURE.end(), fixed.begin())) {
    return std::unexpected(std::string("no PROXY protocol v2 header"));
  }
  if (fixed[12] != COMMAND_LOCAL && fixed[12] != COMMAND_PROXY) {
    return std::unexpected(std::string("unknown PROXY protocol version or command"));
  }
  // Big-endian: bytes 0x01 0x02 give 258.
  const std::size_t length = static_cast<std::size_t>(fixed[14]) << 8 | fixed[15];
  if (length > PROXY_MAX_EXTRA_BYTES) return std::unexpected(std::string("PROXY header too long"));
  return length;
}

std::expected<std::string, std::string> proxy_source_address(std::span<const std::uint8_t, PROXY_FIXED_BYTES> fixed,
                                                             std::span<const std::uint8_t> rest) {
  if (fixed[12] == COMMAND_LOCAL) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  // Two 4-byte addresses and two 2-byte ports make 12, source address first; extensions may
  // follow, so longer is accepted.
  if (fixed[13] == TCP_OVER_IPV4 && rest.size() >= 12) {
    if (inet_ntop(AF_INET, rest.data(), text, sizeof text) == nullptr) {
      return std::unexpected(std::string("bad IPv4 address in the PROXY header"));
    }
    return std::string(text);
  }
  if (fixed[13] == TCP_OVER_IPV6 && rest.size() >= 36) {
    if (inet_ntop(AF_INET6, rest.data(), text, sizeof text) == nullptr) {
      return std::unexpected(std::string("bad IPv6 address in the PROXY header"));
    }
    std::string address(text);
    if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) address = address.substr(7);
    return address;
  }
  // Also reached when the block is too short for its family, so inet_ntop never reads past it.
  return std::unexpected(std::string("the PROXY header carries no TCP address"));
}

}  // namespace kelo::server
