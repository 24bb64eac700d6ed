#include "ui/look/system_fonts.hpp"

#include <array>
#include <utility>

namespace kelo::ui {

FontCandidates system_font_candidates() {
  // "zh": Microsoft YaHei, then SimHei on Windows; elsewhere what the system
  // uses for sans-serif in zh-CN, provided it has 中, 文 and 账.
  const platform::FontQuery zh{
      .windows_files = {"msyh.ttc", "msyh.ttf", "simhei.ttf"},
      .fontconfig_pattern = "sans-serif:lang=zh-cn",
      .characters = {U'中', U'文', U'账'},
      .limit = 3,
  };
  // "ibserif-latin": Georgia, then its italic, then SimSun on Windows;
  // elsewhere the serif face for English, provided it has K, e, l and o.
  const platform::FontQuery serif{
      .windows_files = {"georgia.ttf", "georgiai.ttf", "simsun.ttc"},
      .fontconfig_pattern = "serif:lang=en",
      .characters = {U'K', U'e', U'l', U'o'},
      .limit = 3,
  };
  const std::array queries{zh, serif};
  auto found = platform::system_font_candidates(queries);
  if (!found || found->size() != queries.size()) return {};
  return FontCandidates{std::move((*found)[0]), std::move((*found)[1])};
}

}  // namespace kelo::ui
