// The system's folder-picker dialog, modal: zenity, or kdialog where zenity
// is missing. It runs as its own program and the caller waits for it.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kelo::ui {

// The chosen folder as text, nullopt when the dialog was cancelled, or an
// error text when no picker could be run.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> pick_folder();

}  // namespace kelo::ui
