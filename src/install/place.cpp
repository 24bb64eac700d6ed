/*
 * Turns the chosen mods folder into open folder handles for an installation. open_install_place
 * opens that folder and takes its parent as the game folder. open_fonts_folder needs the finished
 * place and steps down from the game folder one level at a time, each from the handle before. The
 * first failure ends either call as a local one carrying the folder error's text.
 */
#include "install/place.hpp"

#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;

std::expected<InstallPlace, Failure> open_install_place(const fs::path& mods) {
  const auto refused = [](const platform::FolderError& error) {
    return fail(FailureKind::Local, "无法使用安装目录: " + error.text);
  };
  InstallPlace place;
  place.chosen = mods;
  auto folder = platform::SafeFolder::open(mods, true, true);
  if (!folder) return refused(folder.error());
  place.mods = std::move(*folder);
  auto game = place.mods.parent();
  if (!game) return refused(game.error());
  place.game = std::move(*game);
  return place;
}

std::expected<platform::SafeFolder, Failure> open_fonts_folder(const InstallPlace& place) {
  const fs::path name = place.mods.path().filename();
  // "Mods" and "MODS" pass too; a path without a last component is refused.
  if (name.empty() || !equal_ignoring_ascii_case(platform::path_text(name), "mods")) {
    return fail(FailureKind::Local, "请选择游戏实例的 mods 文件夹，字体将安装到同一实例。");
  }
  const auto refused = [](const platform::FolderError& error) {
    return fail(FailureKind::Local, "无法使用字体目录: " + error.text);
  };
  auto brand = place.game.open_child("brackenloft", true, false);
  if (!brand) return refused(brand.error());
  auto fonts = brand->open_child("fonts", true, true);
  if (!fonts) return refused(fonts.error());
  return std::move(*fonts);
}

}  // namespace kelo
