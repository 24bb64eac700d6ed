// The two built-in brand images (the logo mark, which is also the window icon,
// and the splash illustration) as PNG bytes, and their decoding to RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelo::brand {

// 8-bit RGBA pixels, row by row from the top, width * height * 4 bytes.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

[[nodiscard]] std::span<const std::uint8_t> logo_png();
[[nodiscard]] std::span<const std::uint8_t> splash_png();

// Decodes a PNG to RGBA; the error is the decoder's own description.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace kelo::brand
