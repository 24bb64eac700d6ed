#include "ui/window.hpp"

namespace kelo {

std::expected<void, std::string> run_window() {
  return std::unexpected(
      std::string("此版本尚未包含图形界面，请使用命令行模式（--verify-release、--install-fonts、--selftest）"));
}

}  // namespace kelo
