#include "install/place.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kelo {
namespace fs = std::filesystem;

bool is_local_failure(std::string_view message) {
  static constexpr std::array<std::string_view, 14> LOCAL{"无法锁定安装目录",           "安装目录正在使用或无法锁定",
                                                          "安装锁文件属于其他用户",     "无法创建目录",
                                                          "安装路径不是普通文件",       "无法检查安装文件",
                                                          "无法读取 mods 目录",         "无法创建备份目录",
                                                          "备份已安装文件失败",         "保存备份失败",
                                                          "写入安装文件失败",           "旧版本文件被占用",
                                                          "安装失败且部分文件无法恢复", "无法复核已安装文件"};
  if (message.starts_with(LOCAL_FAILURE_TAG)) return true;
  return std::ranges::any_of(LOCAL, [&](std::string_view m) { return message.starts_with(m); });
}

std::expected<InstallPlace, std::string> open_install_place(const fs::path& mods) {
  const auto refused = [](const platform::FolderError& error) {
    return std::unexpected(std::string(LOCAL_FAILURE_TAG) + "无法使用安装目录: " + error.text);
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

std::expected<platform::SafeFolder, std::string> open_fonts_folder(const InstallPlace& place) {
  const fs::path name = place.mods.path().filename();
  if (name.empty() || !equal_ignoring_ascii_case(platform::path_text(name), "mods")) {
    return std::unexpected(std::string("请选择游戏实例的 mods 文件夹，字体将安装到同一实例。"));
  }
  const auto refused = [](const platform::FolderError& error) {
    return std::unexpected(std::string(LOCAL_FAILURE_TAG) + "无法使用字体目录: " + error.text);
  };
  auto brand = place.game.open_child("brackenloft", true, false);
  if (!brand) return refused(brand.error());
  auto fonts = brand->open_child("fonts", true, true);
  if (!fonts) return refused(fonts.error());
  return std::move(*fonts);
}

}  // namespace kelo
