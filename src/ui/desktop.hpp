// The desktop's own dialog and file manager. Linux: zenity (or kdialog) as
// the folder picker and xdg-open as the file manager (desktop_linux.cpp);
// Windows: the shell's folder dialog and "explorer" (desktop_win32.cpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::ui {

// The system's folder picker, modal, with no title and no start folder: the
// chosen folder as text, nullopt when the dialog was cancelled, or an error
// text when no picker could be shown.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> pick_folder();

// The program that shows a folder in the desktop's file manager when given
// its path as the only argument.
[[nodiscard]] std::string_view file_manager_program();

}  // namespace kelo::ui
