#include "fonts/fonts.hpp"

namespace kelo {

// The font download needs the pinned HTTPS client, which this build does not
// contain yet; the operation says so instead of pretending to work.
std::expected<std::filesystem::path, std::string> install_game_fonts(const std::filesystem::path& /*mods*/,
                                                                     const ProgressSink& /*progress*/) {
  return std::unexpected(std::string("此版本尚未包含字体下载功能"));
}

}  // namespace kelo
