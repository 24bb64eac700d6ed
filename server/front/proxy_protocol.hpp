// The PROXY protocol, version 2 (the binary header HAProxy and other load
// balancers put in front of a TCP stream to pass on the client's address).
// Only TCP over IPv4 or IPv6 and the LOCAL command (the balancer's own health
// checks) are accepted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace kelo::server {

inline constexpr std::size_t PROXY_FIXED_BYTES = 16;
inline constexpr std::size_t PROXY_MAX_EXTRA_BYTES = 1024;

// From the fixed 16 bytes: how many bytes follow (addresses and extensions).
[[nodiscard]] std::expected<std::size_t, std::string> proxy_header_length(
    std::span<const std::uint8_t, PROXY_FIXED_BYTES> fixed);

// The client's address the header vouches for, in text form; empty for the
// LOCAL command (the connection is the proxy's own). `rest` is what
// proxy_header_length announced.
[[nodiscard]] std::expected<std::string, std::string> proxy_source_address(
    std::span<const std::uint8_t, PROXY_FIXED_BYTES> fixed, std::span<const std::uint8_t> rest);

}  // namespace kelo::server
