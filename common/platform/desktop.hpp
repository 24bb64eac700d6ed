// The desktop's own dialog, file manager and display scale. Linux: zenity
// (or kdialog) as the folder picker, xdg-open as the file manager, the X
// resource Xft.dpi as the scale (desktop_linux.cpp); Windows: the shell's
// folder dialog, "explorer", per-monitor DPI awareness (desktop_win32.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {

// Why the desktop could not do what was asked; the caller words it.
struct DesktopError {
  enum class Kind {
    NoPicker,       // no folder picker is installed
    NoFileManager,  // no file manager is installed or set
    Failed,         // the system refused: `text` is its reason
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// The system's folder picker, modal, with no title and no start folder: the
// chosen folder as text, nullopt when the dialog was cancelled, or why no
// picker could be shown.
[[nodiscard]] std::expected<std::optional<std::string>, DesktopError> pick_folder();

// Starts the desktop's file manager on an existing folder without waiting
// for it.
[[nodiscard]] std::expected<void, DesktopError> show_folder(const std::filesystem::path& folder);

// Declares that the window draws for the scale of each monitor it is on
// (Windows: per-monitor DPI aware, version 2, so the system neither shrinks
// nor stretches it). Called once, before the first window; nothing to do on X11,
// where the scale is read from the Xft.dpi resource.
void become_dpi_aware();

}  // namespace kelo::platform
