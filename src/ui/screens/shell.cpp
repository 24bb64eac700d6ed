#include "ui/screens/shell.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/trust.hpp"
#include "install/install.hpp"
#include "platform/fs.hpp"
#include "ui/look/palette.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/animation.hpp"
#include "ui/model/texts.hpp"
#include "ui/tasks/tasks.hpp"

namespace kelo::ui {
namespace {

// The pane and the status line start at 278 px, which is this width plus a 24 px gap, so those
// offsets must change together with it.
constexpr float BRAND_WIDTH = 254.0f;
// The pane's content inset, left/right and top/bottom.
const ImVec2 PANE_INSET{26.0f, 20.0f};
// Space between the pane's header and its form.
constexpr float HEADER_SPACE = 10.0f;

std::uint8_t alpha_byte(float fraction) {
  return static_cast<std::uint8_t>(std::clamp(fraction * 255.0f, 0.0f, 255.0f));
}

// Login leaves the switch for the final return, which also answers for a value outside the
// enumerators. With no default label, a compiler can warn here when a Screen is added.
std::string_view title_of(Screen screen) {
  switch (screen) {
    case Screen::SignUp: return text::SIGNUP_TITLE;
    case Screen::Main: return text::MAIN_TITLE;
    case Screen::Login: break;
  }
  return text::LOGIN_TITLE;
}

std::string_view subtitle_of(Screen screen) {
  switch (screen) {
    case Screen::SignUp: return text::SIGNUP_SUBTITLE;
    case Screen::Main: return text::MAIN_SUBTITLE;
    case Screen::Login: break;
  }
  return text::LOGIN_SUBTITLE;
}

// Each control is an invisible button that takes the input, with its look painted separately into
// the draw list. The cursor is set before each one because ImGui places the next item there.
void draw_title_bar(AppState& state, Ui& ui, GuiContext& gui, ImVec2 p0, ImVec2 p1) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Palette& p = ui.palette;
  paint_text(painter, ui, font::HEADER, ImVec2(p0.x + 280.0f, p0.y + 29.0f), p.text_muted, text::HEADER);

  // Theme toggle: a round button with a half-filled moon.
  const ImVec2 t0(p1.x - 76.0f, p0.y + 12.0f);
  const ImVec2 t1(p1.x - 48.0f, p0.y + 40.0f);
  ImGui::SetCursorScreenPos(t0);
  // The drawing colours change one frame later, because update chose ui.palette before this call.
  if (ImGui::InvisibleButton("##theme", ImVec2(t1.x - t0.x, t1.y - t0.y))) state.dark_theme = !state.dark_theme;
  const bool toggle_hovered = ImGui::IsItemHovered();
  tooltip_on_hover(ui, text::TOGGLE_THEME_TIP);
  painter->AddRectFilled(t0, t1, im_colour(p.surface), 14.0f);
  painter->AddRect(t0, t1, im_colour(toggle_hovered ? p.accent : p.border), 14.0f, 0, 1.0f);
  const ImVec2 c((t0.x + t1.x) * 0.5f, (t0.y + t1.y) * 0.5f);
  const ImU32 icon = im_colour(toggle_hovered ? p.accent_strong : p.text_secondary);
  painter->AddCircle(c, 5.5f, icon, 0, 1.2f);
  // The clip covers only the left half of the icon, from c.x - 8 to c.x, so the filled circle
  // appears as a half disc inside the ring.
  painter->PushClipRect(ImVec2(c.x - 8.0f, c.y - 8.0f), ImVec2(c.x, c.y + 8.0f), true);
  painter->AddCircleFilled(c, 5.5f, icon);
  painter->PopClipRect();

  // Close button: an X without background.
  const ImVec2 k0(p1.x - 40.0f, p0.y + 12.0f);
  const ImVec2 k1(p1.x - 12.0f, p0.y + 40.0f);
  ImGui::SetCursorScreenPos(k0);
  // Calling an empty std::function throws, so the command is tested before use; without one the
  // click does nothing.
  if (ImGui::InvisibleButton("##close", ImVec2(k1.x - k0.x, k1.y - k0.y)) && gui.commands.close) {
    gui.commands.close();
  }
  const bool close_hovered = ImGui::IsItemHovered();
  tooltip_on_hover(ui, text::CLOSE_TIP);
  const ImVec2 kc((k0.x + k1.x) * 0.5f, (k0.y + k1.y) * 0.5f);
  const ImU32 x_colour = im_colour(close_hovered ? p.danger : p.text_muted);
  painter->AddLine(ImVec2(kc.x - 4.0f, kc.y - 4.0f), ImVec2(kc.x + 4.0f, kc.y + 4.0f), x_colour, 1.4f);
  painter->AddLine(ImVec2(kc.x - 4.0f, kc.y + 4.0f), ImVec2(kc.x + 4.0f, kc.y - 4.0f), x_colour, 1.4f);

  // Drag region: the custom title bar moves the window. It stops short of
  // the two buttons.
  ImGui::SetCursorScreenPos(p0);
  // The region ends 82 px before the right edge, 6 px short of the theme button. ImGui asserts on
  // a zero width and measures a negative one from the right, hence the minimum of 1 px.
  ImGui::InvisibleButton("##drag", ImVec2(std::max(p1.x - 82.0f - p0.x, 1.0f), 48.0f));
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && gui.commands.begin_move) {
    // Dragging is reported only after the pointer has passed ImGui's drag threshold, so the press
    // point is handed over, not the current position.
    const ImVec2 press = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
    gui.commands.begin_move(press.x, press.y);
    // The system move takes over the mouse, and ImGui may not see the release. Dropping the active
    // item also keeps the next frame from starting a second move.
    ImGui::ClearActiveID();
  }
}

// The foot's update line: a newer launcher (or the need for one) with its
// action, or a muted word that the check failed.
void draw_update_line(AppState& state, Ui& ui, Colour offer_colour, Colour muted, ImVec2 at) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (update_offered(state)) {
    // An offer can stand without a version, in which case the text only says that an update is
    // required.
    const std::string line = state.update_offer ? std::string(text::UPDATE_FOUND_PREFIX) + *state.update_offer
                                                : std::string(text::UPDATE_REQUIRED);
    paint_text(painter, ui, font::STATUS, at, offer_colour, line);
    ImFont* f = ui.fonts.font(font::STATUS);
    const float width = f->CalcTextSizeA(font_size(f), FLT_MAX, 0.0f, line.data(), line.data() + line.size()).x;
    ImFont* link_font = ui.fonts.font(font::LINK);
    // The link starts 10 px after the measured text and is raised by half its font size to centre
    // it on at.y. With at.y 700 and a 13 px font that is 693.5, floored to the whole pixel 693.
    ImGui::SetCursorScreenPos(ImVec2(std::floor(at.x + width + 10.0f), std::floor(at.y - font_size(link_font) * 0.5f)));
    ImGui::BeginDisabled(state.busy);
    if (link(ui, "##update", text::UPDATE_NOW)) start_launcher_update(state);
    ImGui::EndDisabled();
  } else if (state.update_check_failed) {
    paint_text(painter, ui, font::CODE, at, muted, text::UPDATE_CHECK_FAILED);
  }
}

// Shapes and text are mixed with the ground beneath them for the fade, so each colour needs the
// ground it really lies on. The images fade through a tint made from the same alpha byte.
void draw_brand_column(AppState& state, Ui& ui, const FrameAnimation& anim, ImVec2 p0, ImVec2 p1) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Palette& p = ui.palette;
  const std::uint8_t a = alpha_byte(anim.intro);
  // Smoothstep easing: the column starts 10 px low and settles without a jerk. At intro 0.5 the
  // eased value is 0.25 * 2 = 0.5, which leaves 5 px; at 1 nothing is left.
  const float off = 10.0f * (1.0f - anim.intro * anim.intro * (3.0f - 2.0f * anim.intro));
  const float yb = p0.y + 40.0f + off;
  // Everything here fades in on the sidebar.
  auto fade_on = [a](Colour c, Colour ground) { return over(colour_with_alpha(c, a), ground); };
  auto fade = [&](Colour c) { return fade_on(c, p.sidebar); };
  const float x = p0.x + 30.0f;

  const ImVec2 tile0(x, yb);
  const ImVec2 tile1(x + 42.0f, yb + 42.0f);
  const Colour tile_fill = fade(p.raised);
  painter->AddRectFilled(tile0, tile1, im_colour(tile_fill), 8.0f);
  // The border lies on the tile, so it is mixed with the tile's already faded fill and not with
  // the sidebar.
  painter->AddRect(tile0, tile1, im_colour(fade_on(p.border_strong, tile_fill)), 8.0f, 0, 1.0f);
  const ImU32 tint = image_tint(a);
  // The splash depends on the logo: without a logo texture neither image is drawn and the tile
  // shows a letter.
  if (state.logo_texture) {
    painter->AddImage(reinterpret_cast<ImTextureID>(state.logo_texture->id), ImVec2(tile0.x + 3.0f, tile0.y + 3.0f),
                      ImVec2(tile1.x - 3.0f, tile1.y - 3.0f), ImVec2(0, 0), ImVec2(1, 1), tint);
    if (state.splash_texture) {
      const float w = 196.0f;
      // The height follows the image's aspect ratio at the fixed width: 400 by 200 gives 98. The
      // minimum of 1 prevents a division by zero.
      const float h = w * static_cast<float>(state.splash_texture->height) /
                      static_cast<float>(std::max(state.splash_texture->width, 1));
      // Only 0.35 of the column's offset is used, so the splash starts 3.5 px low and travels less
      // than the text above it.
      const ImVec2 centre(p0.x + 127.0f, p0.y + 355.0f + 0.35f * off);
      painter->AddImage(reinterpret_cast<ImTextureID>(state.splash_texture->id),
                        ImVec2(centre.x - w * 0.5f, centre.y - h * 0.5f),
                        ImVec2(centre.x + w * 0.5f, centre.y + h * 0.5f), ImVec2(0, 0), ImVec2(1, 1), tint);
    }
  } else {
    paint_text(painter, ui, font::LOGO_LETTER, ImVec2(x + 21.0f, yb + 21.0f), fade_on(p.accent, tile_fill),
               text::LOGO_LETTER, Align::Centre);
  }

  paint_text(painter, ui, font::WORD_MARK, ImVec2(x, yb + 78.0f), fade(p.text), text::WORD_MARK);
  paint_text(painter, ui, font::TAGLINE, ImVec2(x, yb + 114.0f), fade(p.text_secondary), text::TAGLINE);
  paint_text(painter, ui, font::BODY, ImVec2(x, yb + 155.0f), fade(p.text_secondary), text::SLOGAN);
  paint_text(painter, ui, font::CODE, ImVec2(x, yb + 181.0f), fade(p.text_muted), text::GAME_LINE);

  // The foot hangs from the bottom edge and keeps its distance when the window's height changes,
  // while the blocks above hang from the top.
  const float yf = p1.y - 106.0f + 0.4f * off;
  painter->AddCircleFilled(ImVec2(p0.x + 33.0f, yf), 3.0f, im_colour(fade(p.accent)));
  paint_text(painter, ui, font::STATUS, ImVec2(p0.x + 45.0f, yf), fade(p.text_secondary), text::SECURE_LINE);
  const std::string launcher = std::string(text::LAUNCHER_PREFIX) + std::string(LAUNCHER_VERSION);
  paint_text(painter, ui, font::CODE, ImVec2(x, yf + 30.0f), fade(p.text_muted), launcher);
  paint_text(painter, ui, font::CODE, ImVec2(x, yf + 51.0f), fade(p.text_muted), text::PLATFORM_LINE);
  draw_update_line(state, ui, fade(p.accent), fade(p.text_muted), ImVec2(x, yf + 74.0f));
}

// Paints the frame by hand, then opens a scrolling child window over it for the content. The alpha
// stays pushed until after EndChild, so the whole content fades with the frame.
void draw_pane(AppState& state, Ui& ui, GuiContext& gui, const FrameAnimation& anim, ImVec2 p0, ImVec2 p1,
               Instant now) {
  const Palette& p = ui.palette;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  Colour fill = p.surface;
  Colour outline = p.border;
  // At full pulse the outline is blended entirely to the accent but the fill only by a tenth,
  // which keeps the text on it readable.
  if (anim.success_pulse > 0.01f) {
    fill = blend(p.surface, p.accent, 0.1f * anim.success_pulse);
    outline = blend(p.border, p.accent, anim.success_pulse);
  }
  const std::uint8_t a2 = alpha_byte(anim.slide_alpha);
  // slide_offset is added to both corners, so the pane moves without changing its width. Its lower
  // edge stays 12 px above the status band.
  const ImVec2 pane0(p0.x + 278.0f + anim.slide_offset, p0.y + 64.0f);
  const ImVec2 pane1(p1.x - 24.0f + anim.slide_offset, p1.y - 102.0f);
  painter->AddRectFilled(pane0, pane1, im_colour(over(colour_with_alpha(fill, a2), p.background)), 8.0f);
  painter->AddRect(pane0, pane1, im_colour(over(colour_with_alpha(outline, a2), p.background)), 8.0f, 0, 1.0f);

  // The content keeps its insets; the scroll bar's gutter lies in the right
  // inset and is always reserved, so nothing moves sideways when the
  // content grows past the pane. The bar shows only while there is
  // something to scroll.
  const ImVec2 content0(pane0.x + PANE_INSET.x, pane0.y + PANE_INSET.y);
  // In a window 800 px wide at rest the pane runs from 278 to 776 and the content from 304 to 750,
  // so the child is 446 px plus the bar. BeginChild reads zero or less as remaining space, hence
  // the minimum of 1.
  const ImVec2 size(std::max(pane1.x - PANE_INSET.x - content0.x, 1.0f) + SCROLLBAR_WIDTH,
                    std::max(pane1.y - PANE_INSET.y - content0.y, 1.0f));
  // ImGui hides a window begun with zero alpha and skips its items, so the opacity has a floor of
  // 0.08 even when the pane has slid out fully transparent.
  const float opacity = std::min(1.0f, std::max(anim.slide_alpha, 0.08f));
  ImGui::SetCursorScreenPos(content0);
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * opacity);
  // The number of colours pushed by the loop below, so that the pop matches. The choice rests on
  // the last frame's overflow, because this frame's is known only after BeginChild.
  const int hidden_bar = gui.pane_overflows ? 0 : 4;
  if (!gui.pane_overflows) {
    for (const ImGuiCol part :
         {ImGuiCol_ScrollbarBg, ImGuiCol_ScrollbarGrab, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive}) {
      ImGui::PushStyleColor(part, ImVec4(0, 0, 0, 0));
    }
  }
  ImGui::BeginChild("##pane", size, false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysVerticalScrollbar);
  // BeginChild has already drawn the scroll bar, so the transparent colours can go before any
  // content is submitted.
  ImGui::PopStyleColor(hidden_bar);
  // BeginChild derives the scroll range from the content size measured earlier, so the bar follows
  // a change of content with a short delay.
  gui.pane_overflows = ImGui::GetScrollMaxY() > 0.0f;
  // A child window has its own draw list, which the value set in update does not reach.
  ImGui::GetWindowDrawList()->_FringeScale = ui.fonts.font(font::BODY)->Scale;
  label(ui, title_of(state.screen), font::TITLE, p.text);
  label(ui, subtitle_of(state.screen), font::LABEL, p.text_muted);
  space(HEADER_SPACE);
  // The login form stays locked until INTRO_SECONDS have passed since started_at, even when no
  // task is running; the other screens are locked only while busy.
  const bool intro_running = seconds_between(state.started_at, now) < INTRO_SECONDS;
  const bool disabled = state.busy || (state.screen == Screen::Login && intro_running);
  ImGui::BeginDisabled(disabled);
  draw_screen_content(state, ui, now);
  ImGui::EndDisabled();
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// Uses the band from 90 to 10 px above the bottom edge and shifts all of it by shake_offset. The
// flash comes before the empty-text return, so it shows even without a message.
void draw_status_line(const AppState& state, Ui& ui, const FrameAnimation& anim, ImVec2 p0, ImVec2 p1) {
  const Palette& p = ui.palette;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 s0(p0.x + 278.0f + anim.shake_offset, p1.y - 90.0f);
  const ImVec2 s1(p1.x - 24.0f + anim.shake_offset, p1.y - 10.0f);
  Colour colour = state.status_is_error ? p.danger : p.text_secondary;
  if (anim.error_flash > 0.01f) colour = blend(colour, p.danger, std::min(1.0f, anim.error_flash));
  if (anim.error_flash > 0.15f) {
    // A full flash of 1 gives alpha 28 of 255, about 11 percent, and just above the threshold of
    // 0.15 it is 4, so the plate fades out almost unseen.
    const auto flash_alpha = static_cast<std::uint8_t>(std::clamp(anim.error_flash * 28.0f, 0.0f, 255.0f));
    painter->AddRectFilled(ImVec2(s0.x - 4.0f, s0.y - 4.0f), ImVec2(s1.x + 4.0f, s1.y + 4.0f),
                           im_colour(over(colour_with_alpha(p.danger, flash_alpha), p.background)), 6.0f);
  }
  if (state.status.empty()) return;
  // Drawn in the status size, and in the tooltip's (the default) size.
  shown(ui, state.status, font::STATUS);
  shown(ui, state.status, font::BODY);
  ImFont* f = ui.fonts.font(font::STATUS);
  const float wrap = s1.x - s0.x;
  const std::string_view status = state.status;
  // Measured with the same wrap width as the drawing below, so the size matches the lines on
  // screen.
  const ImVec2 size = f->CalcTextSizeA(font_size(f), FLT_MAX, wrap, status.data(), status.data() + status.size());
  painter->PushClipRect(s0, s1, true);
  painter->AddText(f, font_size(f), s0, im_colour(colour), status.data(), status.data() + status.size(), wrap);
  painter->PopClipRect();
  // Only the visible text reacts to the pointer, not the whole band: the area ends with the last
  // line, or at s1.y where longer text is clipped. The tooltip then shows the full message.
  const ImVec2 text_end(s0.x + std::min(size.x, wrap), std::min(s0.y + size.y, s1.y));
  if (ImGui::IsMouseHoveringRect(s0, text_end) && ImGui::IsWindowHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420.0f);
    ImGui::TextUnformatted(status.data(), status.data() + status.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

}  // namespace

// Stops at the first failure with a text naming the step; fonts and atlas may already have been
// filled by then.
std::expected<PreparedAssets, std::string> prepare_assets(FontBook& fonts, ImFontAtlas& atlas,
                                                          const FontCandidates& candidates) {
  fonts.load(candidates);
  if (!fonts.build(atlas)) return std::unexpected(std::string("font atlas build failed"));
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Called for its effect on the atlas, which makes and owns the pixels; the three locals only
  // satisfy the signature.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);  // kept for the upload

  PreparedAssets assets;
  auto logo = brand::decode_png(brand::logo_png());
  if (!logo) return std::unexpected("decode brand PNG " + std::string(LOGO_TEXTURE) + ": " + logo.error());
  assets.logo = std::move(*logo);
  auto splash = brand::decode_png(brand::splash_png());
  if (!splash) return std::unexpected("decode brand PNG " + std::string(SPLASH_TEXTURE) + ": " + splash.error());
  assets.splash = std::move(*splash);
  return assets;
}

std::expected<AppState, std::string> create_app(CreationContext& context, const PreparedAssets& assets) {
  ImGui::GetIO().FontDefault = context.gui.fonts.font(font::BODY);

  AppState state;
  auto [tx, rx] = make_result_queue(RESULT_QUEUE_CAPACITY);
  state.results_tx = std::move(tx);
  state.results_rx = std::move(rx);
  state.ui_context = context.repaint;
  state.operations = context.operations;

  state.install_dir = default_mods_folder();

  const Instant now = Clock::now();
  state.progress_epoch = now;
  state.last_frame = now;
  state.started_at = Clock::now();

  auto logo = context.upload_texture(LOGO_TEXTURE, assets.logo);
  if (!logo) return std::unexpected(logo.error());
  state.logo_texture = *logo;
  auto splash = context.upload_texture(SPLASH_TEXTURE, assets.splash);
  if (!splash) return std::unexpected(splash.error());
  state.splash_texture = *splash;
  // Never waited for: the answer arrives whenever it comes.
  spawn_update_check(state);
  return state;
}

// When the build fails the default font stays null instead of pointing at a font that the rebuild
// dropped.
bool install_font_set(GuiContext& gui) {
  ImGuiIO& io = ImGui::GetIO();
  io.FontDefault = nullptr;  // the old fonts go with the rebuild
  if (!gui.fonts.build(*io.Fonts)) return false;
  io.FontDefault = gui.fonts.font(font::BODY);
  return true;
}

bool update(AppState& state, GuiContext& gui, Instant now) {
  apply_results(state, now);
  advance_frame(state, now);

  // A preset overwrites all style colours, so it is loaded only when the theme differs from the
  // installed one. visuals_dark starts as true, so a light theme loads its preset in the first
  // frame.
  if (gui.visuals_dark != state.dark_theme) {
    if (state.dark_theme) {
      ImGui::StyleColorsDark();
    } else {
      ImGui::StyleColorsLight();
    }
    gui.visuals_dark = state.dark_theme;
  }
  const Palette& palette = palette_for(state.dark_theme);
  const FrameAnimation anim = compute_animation(state, now);
  Ui ui{palette, gui.fonts};

  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 p0(0.0f, 0.0f);
  const ImVec2 p1(io.DisplaySize.x, io.DisplaySize.y);
  ImGui::SetNextWindowPos(p0);
  ImGui::SetNextWindowSize(p1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The window has no background of its own, so the fills below are its lowest layer. NoMove
  // leaves moving to the title bar's drag region.
  ImGui::Begin("##shell", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav);
  // Begin has read the padding and border by now; popping them here keeps them away from the child
  // window and tooltips.
  ImGui::PopStyleVar(2);

  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Anti-aliased edges one physical pixel wide at any display scale.
  painter->_FringeScale = gui.fonts.font(font::BODY)->Scale;
  painter->AddRectFilled(p0, p1, im_colour(palette.background));
  painter->AddRectFilled(p0, ImVec2(p0.x + BRAND_WIDTH, p1.y), im_colour(palette.sidebar));
  // The 1 px divider covers exactly the pixel column at x0 + 254.
  painter->AddRectFilled(ImVec2(p0.x + BRAND_WIDTH, p0.y), ImVec2(p0.x + BRAND_WIDTH + 1.0f, p1.y),
                         im_colour(palette.border));
  // Comes after the preset, so that the palette's values win, and before the widgets, which read
  // the style as they are submitted.
  apply_palette_style(palette);

  draw_title_bar(state, ui, gui, p0, p1);
  draw_brand_column(state, ui, anim, p0, p1);
  draw_pane(state, ui, gui, anim, p0, p1, now);
  draw_status_line(state, ui, anim, p0, p1);
  ImGui::End();
  // Runs after End, so the window is complete before the command is called. The flag is cleared
  // first, so one request closes once; without a close command it stays set.
  if (state.close_requested && gui.commands.close) {
    state.close_requested = false;
    gui.commands.close();
  }

  return wants_next_frame(state, now);
}

}  // namespace kelo::ui
