// Reads a whole body from a stream that hands out pieces (the launcher's
// HttpStream): read(buffer) gives the number of bytes read, 0 at the end, or
// an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelo::test {

// What arrived before the end or the first failure; that failure's text goes
// to *error when asked for. `piece` is the size of each read.
template <typename Stream>
std::string read_all(Stream& stream, std::string* error = nullptr, std::size_t piece = 7000) {
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    const auto got = stream.read(buffer);
    if (!got) {
      if (error != nullptr) *error = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

}  // namespace kelo::test
