// The application shell: create_app builds AppState (fonts, result queue,
// default folder, brand textures); update runs one frame: applies task
// results, advances the animations, draws title bar, brand column, pane and
// status line, and says whether the next frame must follow at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brand/brand.hpp"
#include "ui/app_state.hpp"
#include "ui/font_book.hpp"
#include "ui/font_sources.hpp"
#include "ui/operations.hpp"
#include "ui/widgets.hpp"

namespace kelo::ui {

// Commands of the native window the shell can give.
struct WindowCommands {
  std::function<void()> close;
  // A system move that follows the pointer until the button is released,
  // keeping the window point where the drag was pressed under the pointer.
  std::function<void(float press_x, float press_y)> begin_move;
};

// The GUI context as the shell sees it.
struct GuiContext {
  FontBook fonts;
  WindowCommands commands;
  bool visuals_dark = true;     // which of the toolkit's presets is installed
  bool pane_overflows = false;  // the pane's content was taller than the pane in the last frame
};

using TextureUploader =
    std::function<std::expected<Texture, std::string>(std::string_view name, const brand::RgbaImage& image)>;

// What the GUI loop hands to create_app.
struct CreationContext {
  GuiContext& gui;
  GuiHandle repaint;
  TextureUploader upload_texture;
  FontCandidates font_candidates;
  std::shared_ptr<const TaskOperations> operations;
};

inline constexpr std::string_view LOGO_TEXTURE = "kelo-mark-logo";
inline constexpr std::string_view SPLASH_TEXTURE = "kelo-mark-splash";

// Builds the state and installs the fonts into the current toolkit context.
[[nodiscard]] std::expected<AppState, std::string> create_app(CreationContext& context);

// (Re)builds the font atlas of the current toolkit context and makes the
// proportional 13 px font its default; between frames only.
[[nodiscard]] bool install_font_set(GuiContext& gui);

// One frame, between the toolkit's NewFrame and Render. Returns true when
// the next frame is wanted at once.
[[nodiscard]] bool update(AppState& state, GuiContext& gui, Instant now);

// The pane content of the current screen (Login and SignUp here, Main from
// the install screen), drawn inside the pane below its header.
void draw_screen_content(AppState& state, Ui& ui, Instant now);
void draw_install_screen(AppState& state, Ui& ui, Instant now);

}  // namespace kelo::ui
