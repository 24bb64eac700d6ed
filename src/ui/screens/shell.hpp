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
#include "ui/look/font_book.hpp"
#include "ui/look/widgets.hpp"
#include "ui/model/app_state.hpp"
#include "ui/tasks/operations.hpp"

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
  std::shared_ptr<const TaskOperations> operations;
};

inline constexpr std::string_view LOGO_TEXTURE = "kelo-mark-logo";
inline constexpr std::string_view SPLASH_TEXTURE = "kelo-mark-splash";

// The start-up work that needs neither a window nor a toolkit context: the
// fonts read and baked, the brand images decoded. The window does it on a
// worker while the display connection and the GL context come up.
struct PreparedAssets {
  brand::RgbaImage logo;  // also the window's icon
  brand::RgbaImage splash;
};

// Reads the first readable candidate of each font resource into `fonts`,
// bakes the first screen's glyphs into `atlas` at the fonts' scale (with its
// RGBA pixels made, ready for upload) and decodes the brand images. Uses no
// toolkit context, so `atlas` may be one that no context has yet.
[[nodiscard]] std::expected<PreparedAssets, std::string> prepare_assets(FontBook& fonts, ImFontAtlas& atlas,
                                                                        const FontCandidates& candidates);

// Builds the state on the current toolkit context, whose font atlas
// prepare_assets baked, and uploads the brand images.
[[nodiscard]] std::expected<AppState, std::string> create_app(CreationContext& context, const PreparedAssets& assets);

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
