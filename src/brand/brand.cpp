/*
 * Serves two PNG images compiled in as byte arrays and decodes PNG bytes to RGBA through
 * stb_image. The spans point straight into the static arrays, so nothing is copied until
 * decode_png builds its pixel vector.
 */
#include "brand/brand.hpp"

#include <stb_image.h>

#include <climits>
#include <memory>

namespace kelo::brand {
namespace {

// The generated files define kelo_<image>_png[] and kelo_<image>_png_len.
#include "logo_png.inc"
#include "splash_png.inc"

struct StbFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

}  // namespace

std::span<const std::uint8_t> logo_png() { return {kelo_logo_png, kelo_logo_png_len}; }
std::span<const std::uint8_t> splash_png() { return {kelo_splash_png, kelo_splash_png_len}; }

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  if (png.empty() || png.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("no PNG data"));
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 4 forces four channels whatever the file holds; `channels` only receives the file's
  // own count. The smart pointer frees the pixels even if the copy below throws.
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4));
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason != nullptr ? reason : "unknown decoder failure"));
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  const auto* begin = pixels.get();
  // Widened before multiplying: 30,000 x 30,000 x 4 is 3.6 billion, too much for a 32-bit int.
  image.pixels.assign(begin, begin + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  return image;
}

}  // namespace kelo::brand
