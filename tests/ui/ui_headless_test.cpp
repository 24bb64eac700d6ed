// The drawing code on a real toolkit context without a renderer: the font
// atlas is built, frames run through NewFrame/update/Render, and pointer and
// key input is fed the way the window's back end feeds it.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

#include "install/install.hpp"
#include "platform/fs.hpp"
#include "ui/look/text_field.hpp"
#include "ui/screens/shell.hpp"
#include "ui_support.hpp"

namespace kelo::test {
namespace {

using namespace std::chrono_literals;

constexpr int ENTER_KEY = 257;

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::use_zeroing_toolkit_allocator();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(780, 660);
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_Enter] = ENTER_KEY;
    io.KeyMap[ImGuiKey_Backspace] = 259;
    ImGui::StyleColorsDark();
    gui.commands.close = [this] { ++closes; };
    gui.commands.begin_move = [this](float x, float y) {
      ++moves;
      press = ImVec2(x, y);
    };
  }

  void TearDown() override {
    state.reset();
    ImGui::DestroyContext();
  }

  void create(const ui::FontCandidates& fonts = ui::system_font_candidates()) {
    ui::CreationContext context{
        gui, repaints.handle(),
        [this](std::string_view, const brand::RgbaImage& image) -> std::expected<ui::Texture, std::string> {
          ++uploads;
          return ui::Texture{std::uintptr_t(uploads), image.width, image.height};
        },
        recording_operations(calls)};
    auto assets = ui::prepare_assets(gui.fonts, *ImGui::GetIO().Fonts, fonts);
    ASSERT_TRUE(assets.has_value()) << assets.error();
    auto made = ui::create_app(context, *assets);
    ASSERT_TRUE(made.has_value()) << made.error();
    state.emplace(std::move(*made));
    now = state->started_at + 1s;  // past the intro
  }

  bool frame() {
    now += 16ms;
    ImGui::NewFrame();
    const bool next = ui::update(*state, gui, now);
    ImGui::Render();
    return next;
  }

  // A frame as the window shows it: one that noted characters the atlas
  // lacks is built again on the grown atlas. Returns the characters the
  // shown frame draws as the missing-glyph box.
  int shown_frame() {
    frame();
    if (gui.fonts.needs_rebuild()) {
      EXPECT_TRUE(ui::install_font_set(gui));
      frame();
    }
    EXPECT_FALSE(gui.fonts.needs_rebuild()) << "the frame drawn again noted more characters";
    return gui.fonts.missing_glyph_draws(*ImGui::GetDrawData());
  }

  void move_to(ImVec2 at) {
    ImGui::GetIO().MousePos = at;
    frame();
  }

  void click(ImVec2 at) {
    move_to(at);
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    ImGui::GetIO().MouseDown[0] = false;
    frame();
  }

  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
  }

  void press_enter() {
    ImGui::GetIO().KeysDown[ENTER_KEY] = true;
    frame();
    ImGui::GetIO().KeysDown[ENTER_KEY] = false;
    frame();
  }

  ui::GuiContext gui;
  RepaintCounter repaints;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::optional<ui::AppState> state;
  ui::Instant now;
  int closes = 0;
  int moves = 0;
  ImVec2 press;
  int uploads = 0;
};

// Where the login form's widgets sit (pane content starts at 304, 86).
const ImVec2 USERNAME_FIELD(500, 198);
const ImVec2 PASSWORD_FIELD(500, 266);
const ImVec2 THEME_TOGGLE(718, 26);
const ImVec2 CLOSE_BUTTON(754, 26);

TEST_F(Headless, StartUpLoadsBothBrandTexturesAndStartsDarkOnLogin) {
  create();
  EXPECT_EQ(uploads, 2);
  ASSERT_TRUE(state->logo_texture && state->splash_texture);
  EXPECT_EQ(state->logo_texture->width, 128);
  EXPECT_EQ(state->logo_texture->height, 128);
  EXPECT_TRUE(state->dark_theme);
  EXPECT_EQ(state->screen, ui::Screen::Login);
  EXPECT_EQ(state->status, "已就绪");
  EXPECT_TRUE(state->install_fonts);
  EXPECT_EQ(state->install_dir, default_mods_folder());
}

TEST_F(Headless, EveryScreenDrawsInBothThemesBusyOrNot) {
  create();
  state->versions = {"1.21.11", "1.21.1", "1.20.4"};
  for (const auto screen : {ui::Screen::Login, ui::Screen::SignUp, ui::Screen::Main}) {
    for (const bool dark : {true, false}) {
      for (const bool busy : {false, true}) {
        state->screen = screen;
        state->dark_theme = dark;
        state->busy = busy;
        state->status_is_error = true;
        state->status = "[网络] 连接服务器失败";
        state->signup_password.assign("abc");
        state->signup_confirm.assign("abd");
        frame();
        EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 1000) << int(screen) << dark << busy;
      }
    }
  }
  state->busy = false;
}

TEST_F(Headless, ThemeToggleRestylesFromTheNextFrame) {
  create();
  frame();
  const ImVec4 dark_field = ImGui::GetStyle().Colors[ImGuiCol_FrameBg];
  EXPECT_NEAR(dark_field.x, 14.0f / 255, 1e-4);
  click(THEME_TOGGLE);
  EXPECT_FALSE(state->dark_theme);
  frame();
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_FrameBg].x, 240.0f / 255, 1e-4);
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].z, 245.0f / 255, 1e-4);
  EXPECT_FLOAT_EQ(ui::clear_color(state->dark_theme)[0], 250.0f / 255);
  click(THEME_TOGGLE);
  EXPECT_TRUE(state->dark_theme);
  click(CLOSE_BUTTON);
  EXPECT_EQ(closes, 1);
}

TEST_F(Headless, OnlyTheTitleBarLeftOfTheButtonsMovesTheWindow) {
  create();
  auto drag = [&](ImVec2 from) {
    move_to(from);
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    for (int i = 1; i <= 5; ++i)
      move_to(ImVec2(from.x + 4.0f * static_cast<float>(i), from.y + 2.0f * static_cast<float>(i)));
    ImGui::GetIO().MouseDown[0] = false;
    frame();
  };
  drag(ImVec2(400, 20));
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(press.x, 400.0f);  // the move keeps the pressed point under the pointer
  EXPECT_EQ(press.y, 20.0f);
  drag(ImVec2(690, 45));  // still inside the region (x < 698, y < 48)
  EXPECT_EQ(moves, 2);
  drag(THEME_TOGGLE);
  drag(CLOSE_BUTTON);
  drag(ImVec2(400, 52));  // below the title bar
  EXPECT_EQ(moves, 2);
}

TEST_F(Headless, EnterInAFieldSubmitsTheLoginOnlyWhenTheButtonIsEnabled) {
  create();
  click(USERNAME_FIELD);
  type("alice");
  press_enter();  // no password yet: nothing happens
  EXPECT_FALSE(state->busy);
  EXPECT_EQ(state->login_username, "alice");

  click(PASSWORD_FIELD);
  type("s3cret");
  EXPECT_EQ(state->login_password.view(), "s3cret");
  click(USERNAME_FIELD);
  ImGui::GetIO().KeysDown[ENTER_KEY] = true;
  frame();  // the field loses focus on Enter and the login starts in this frame
  EXPECT_TRUE(state->busy);
  EXPECT_EQ(state->status, "正在登录…");
  ImGui::GetIO().KeysDown[ENTER_KEY] = false;
  wait_until_idle(*state);
  EXPECT_EQ(calls->entries(), (std::vector<std::string>{"login alice s3cret"}));
  frame();
  EXPECT_EQ(state->status, "[密码错误] 用户名或密码错误");
}

TEST_F(Headless, TheLoginFormIsInertDuringTheIntro) {
  create();
  now = state->started_at;
  click(USERNAME_FIELD);
  type("early");
  EXPECT_EQ(state->login_username, "");
  now = state->started_at + 1s;
  click(USERNAME_FIELD);
  type("late");
  EXPECT_EQ(state->login_username, "late");
}

TEST_F(Headless, WipingPasswordsClearsTheTextFieldsOwnCopies) {
  create();
  click(PASSWORD_FIELD);
  type("hunter22");
  ImGuiInputTextState& edit = ImGui::GetCurrentContext()->InputTextState;
  ASSERT_NE(edit.ID, 0u);
  ASSERT_GT(edit.CurLenW, 0);
  ui::go_to_sign_up(*state, now);
  auto zero = [](const auto& v) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(v.Data);
    const std::size_t size = static_cast<std::size_t>(v.Capacity) * sizeof(*v.Data);
    return bytes == nullptr || std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
  };
  EXPECT_TRUE(zero(edit.TextW));
  EXPECT_TRUE(zero(edit.TextA));
  EXPECT_TRUE(zero(edit.InitialTextA));
  EXPECT_EQ(edit.ID, 0u);
  EXPECT_TRUE(state->login_password.empty());
  frame();
  EXPECT_EQ(state->screen, ui::Screen::SignUp);
}

TEST_F(Headless, RepaintPolicyLetsASettledWindowSleep) {
  create();
  now = state->started_at;
  EXPECT_TRUE(frame());  // the intro runs
  now = state->started_at + 1s;
  EXPECT_FALSE(frame());
  ui::start_feedback(*state, ui::FeedbackKind::Error, now);
  EXPECT_TRUE(frame());
}

TEST_F(Headless, FamiliesFallBackWhenSystemFontsAreMissing) {
  create(ui::FontCandidates{});
  EXPECT_FALSE(gui.fonts.has_zh());
  // No serif and no Chinese face: the serif sizes are baked from the
  // proportional family (the built-in font) at their own size, in a line
  // box of 1.25 em.
  ImFont* title = gui.fonts.font(ui::Family::Serif, 28.0f);
  ASSERT_NE(title, nullptr);
  EXPECT_FLOAT_EQ(ui::font_size(title), 35.0f);
  EXPECT_EQ(std::string(title->ConfigData->Name).rfind("builtin", 0), 0u);
  frame();
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}

TEST_F(Headless, OnlyTheChineseFaceReadable) {
  auto fonts = ui::system_font_candidates();
  ASSERT_FALSE(fonts.zh.empty()) << "no Chinese font installed (fonts-noto-cjk)";
  fonts.serif.clear();
  create(fonts);
  EXPECT_EQ(gui.fonts.families().ibserif, (std::vector<std::string>{"zh"}));
  ImFont* title = gui.fonts.font(ui::Family::Serif, 28.0f);
  EXPECT_EQ(std::string(title->ConfigData->Name).rfind("zh", 0), 0u);
}

// A size is the em size in logical pixels for every family: ideographs come
// out about 0.9 em tall, Latin capitals about 0.7 em, whichever face draws
// them; at a display scale they are rasterised that much larger and drawn
// at 1/scale, in the same line box.
TEST_F(Headless, TextSizesAreEmSizesRasterisedAtTheDisplayScale) {
  create();
  ASSERT_TRUE(gui.fonts.has_zh());
  struct Row {
    ui::FontStyle style;
    const char* text;
    ImWchar glyph;
    float ink_em;  // expected ink height in em
  };
  const std::vector<Row> rows = {
      {{ui::Family::Proportional, 11.0f}, "中", 0x4E2D, 0.9f},  // status line
      {{ui::Family::Proportional, 12.0f}, "账", 0x8D26, 0.9f},  // field label
      {{ui::Family::Serif, 28.0f}, "欢", 0x6B22, 0.9f},         // pane title (merged into the serif family)
      {{ui::Family::Serif, 31.0f}, "K", 'K', 0.73f},            // word mark
  };
  for (const auto& row : rows) gui.fonts.note_text(row.text, row.style);
  for (const float scale : {2.0f, 1.0f}) {
    gui.fonts.set_scale(scale);
    ASSERT_TRUE(gui.fonts.needs_rebuild());
    ASSERT_TRUE(ui::install_font_set(gui));
    for (const auto& row : rows) {
      ImFont* f = gui.fonts.font(row.style);
      const ImFontGlyph* g = f->FindGlyphNoFallback(row.glyph);
      ASSERT_NE(g, nullptr) << row.style.size;
      // The glyph's box in logical pixels: the ink, rounded out to whole pixels.
      const float ink = (g->Y1 - g->Y0) * f->Scale;
      EXPECT_NEAR(ink, row.ink_em * row.style.size, 2.0f) << "size " << row.style.size << " scale " << scale;
      EXPECT_FLOAT_EQ(ui::font_size(f), std::round(row.style.size * ui::LINE_HEIGHT * scale) / scale);
      EXPECT_FLOAT_EQ(f->Scale, 1.0f / scale);
      // The ink sits inside the line box.
      EXPECT_GE(g->Y0, 0.0f);
      EXPECT_LE(g->Y1, f->FontSize);
    }
  }
  frame();
}

// Every screen state, in a fresh process's atlas, at 100 % and 200 %, both
// themes: no character is drawn as the missing-glyph box, whichever widget
// draws it (the fonts check box and the fonts-only button once did).
TEST_F(Headless, EveryScreenStateDrawsEveryGlyph) {
  for (const float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    state.reset();
    ImGui::DestroyContext();
    gui.fonts = ui::FontBook();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(780, 660);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    gui.fonts.set_scale(scale);
    create();
    ASSERT_TRUE(gui.fonts.has_zh());
    state->versions = {"1.21.11", "1.21.1", "1.20.4"};
    struct Row {
      ui::Screen screen;
      bool busy;
      bool token;
      std::string status;
      bool error;
    };
    const Row rows[] = {
        {ui::Screen::Login, false, false, "已就绪", false},
        {ui::Screen::Login, false, false, "[密码错误] 用户名或密码错误", true},
        {ui::Screen::SignUp, false, false, "两次输入的密码不一致", true},
        {ui::Screen::Main, false, true, "登录成功", false},
        {ui::Screen::Main, true, true, "正在下载 kelo-demo-1.21.11.jar · 42%", false},
        {ui::Screen::Main, false, false, "安装完成: kelo-demo-1.21.11.jar · 重启游戏生效", false},
        {ui::Screen::Main, false, false, "[网络] 安装失败: 连接服务器失败 · 请重新登录后重试", true},
    };
    for (const Row& row : rows) {
      for (const bool dark : {true, false}) {
        state->screen = row.screen;
        state->busy = row.busy;
        state->login_token.reset();
        if (row.token) state->login_token.emplace("token");
        state->status = row.status;
        state->status_is_error = row.error;
        state->dark_theme = dark;
        EXPECT_EQ(shown_frame(), 0) << int(row.screen) << " " << row.status << " dark " << dark;
        // The status line's tooltip, and the version list opened.
        move_to(ImVec2(300, 575));
        EXPECT_EQ(shown_frame(), 0) << "tooltip over " << row.status;
      }
    }
    // The brand column's update line: a newer launcher, the need for one
    // after a refusal, a failed check; each with its "立即更新" link.
    state->busy = false;
    state->status = "已就绪";
    state->status_is_error = false;
    for (int foot = 0; foot < 3; ++foot) {
      state->update_offer.reset();
      state->update_required = foot == 1;
      state->update_check_failed = foot == 2;
      if (foot == 0) state->update_offer = "1.2.6";
      for (const bool dark : {true, false}) {
        state->dark_theme = dark;
        EXPECT_EQ(shown_frame(), 0) << "update line " << foot << " dark " << dark;
      }
    }
    state->update_offer.reset();
    state->update_required = false;
    state->update_check_failed = false;
  }
  state->busy = false;
}

TEST_F(Headless, CharactersOutsideTheBakedSetAreAddedByARebuild) {
  create();
  ASSERT_TRUE(gui.fonts.has_zh());
  ImFont* status_font = gui.fonts.font(ui::Family::Proportional, 11.0f);
  const ImWchar rare = 0x9F49;  // 齉
  ASSERT_EQ(status_font->FindGlyphNoFallback(rare), nullptr);
  state->status = "齉";
  frame();
  ASSERT_TRUE(gui.fonts.needs_rebuild());
  ASSERT_TRUE(ui::install_font_set(gui));  // what the window does between frames
  EXPECT_NE(gui.fonts.font(ui::Family::Proportional, 11.0f)->FindGlyphNoFallback(rare), nullptr);
  EXPECT_FALSE(gui.fonts.needs_rebuild());
  frame();
  EXPECT_FALSE(gui.fonts.needs_rebuild());
}

}  // namespace
}  // namespace kelo::test
