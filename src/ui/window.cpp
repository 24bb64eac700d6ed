// The native window and the GUI loop: an undecorated, fixed 780 x 660 GLFW
// window with an OpenGL 3 context, Dear ImGui's GLFW and OpenGL 3 back ends,
// and a loop that draws only while something moves and otherwise sleeps in
// glfwWaitEvents until input or a repaint request arrives.
//
// Display scale: the window follows its monitor's content scale (Windows:
// the monitor's DPI, per-monitor aware; X11: the Xft.dpi resource). The
// window is 780 x 660 logical pixels, that many times the scale on the
// screen; the toolkit lays out in logical pixels and renders into the
// scaled framebuffer, and the fonts are rasterised at the scale. A move to
// a monitor of another scale resizes the window and rebuilds the fonts.
#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "brand/brand.hpp"
#include "platform/desktop.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "ui/look/text_field.hpp"
#include "ui/model/animation.hpp"
#include "ui/screens/shell.hpp"
#include "update/update.hpp"

namespace kelo {
namespace {

using ui::Clock;

constexpr int WINDOW_WIDTH = 780;
constexpr int WINDOW_HEIGHT = 660;
// Frames while something moves are paced to this rate even where the
// display does not wait for vertical sync.
constexpr double MAX_FRAME_RATE = 60.0;
// Frames drawn after every wake-up, so that a press and release delivered
// together, and a state flipped by a click, both reach the screen.
constexpr int FRAMES_AFTER_INPUT = 3;

std::string glfw_error(std::string_view fallback) {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? std::string(description) : std::string(fallback);
}

// Moves the undecorated window with the pointer while the left button is
// held, from where the drag began (the system move of the custom title bar).
struct WindowMover {
  bool active = false;
  double grab_x = 0.0;
  double grab_y = 0.0;

  void begin(double press_x, double press_y) {
    grab_x = press_x;
    grab_y = press_y;
    active = true;
  }

  void follow(GLFWwindow* window) {
    if (!active) return;
    if (glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      active = false;
      return;
    }
    int x = 0;
    int y = 0;
    double cx = 0.0;
    double cy = 0.0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetCursorPos(window, &cx, &cy);
    const int nx = x + static_cast<int>(std::lround(cx - grab_x));
    const int ny = y + static_cast<int>(std::lround(cy - grab_y));
    if (nx != x || ny != y) glfwSetWindowPos(window, nx, ny);
  }
};

// Input in the order it happened. The toolkit's back end polls the pointer
// once a frame, and the toolkit reads key state once a frame and takes the
// frame's typed characters before its editing keys; a burst of input read in
// one frame goes wrong: a quick click followed by a move is seen released
// somewhere else, a Backspace typed after a slip acts before the slip is put
// in, two Backspaces count once, a key pressed and released between frames is
// never seen down, and a click lands before the typing that preceded it.
// Each frame therefore takes the events up to the first it would misread:
//   - a pointer button change ends the frame's share (it is taken only when no
//     key was handed over in the frame);
//   - a second event of the same key;
//   - a typed character after an editing key;
//   - an editing key after typed characters or another editing key.
// The rest wait for the next frames.
struct InputEvent {
  enum class Kind { Motion, Button, Key, Character } kind = Kind::Motion;
  double x = 0.0;  // Motion, Button
  double y = 0.0;
  int button = 0;  // Button
  bool down = false;
  int key = 0;  // Key
  int scancode = 0;
  int action = 0;
  int mods = 0;
  unsigned int character = 0;  // Character
};

// Keys whose effect depends on where they fall among typed characters: all
// but those that type a character (and Shift), or any key with Ctrl, Alt or
// Super held.
bool is_editing_key(int key, int mods) {
  if ((mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) != 0) return true;
  const bool types = (key >= GLFW_KEY_SPACE && key <= GLFW_KEY_GRAVE_ACCENT) || key == GLFW_KEY_WORLD_1 ||
                     key == GLFW_KEY_WORLD_2 || (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_ADD) ||
                     key == GLFW_KEY_KP_EQUAL || key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT;
  return !types;
}

struct InputQueue {
  std::deque<InputEvent> events;
  std::array<bool, 5> down{};
  double x = 0.0;
  double y = 0.0;
  bool have_position = false;

  // Hands this frame's share of the events to the toolkit (keys and characters
  // through its back end's callbacks; the pointer as window coordinates divided
  // by the display scale); true when more wait for later frames.
  bool feed(GLFWwindow* window, ImGuiIO& io, float scale) {
    std::set<int> keys_changed;
    bool typed = false;
    bool edited = false;
    bool button_changed = false;
    while (!events.empty() && !button_changed) {
      const InputEvent& e = events.front();
      switch (e.kind) {
        case InputEvent::Kind::Motion:
          x = e.x;
          y = e.y;
          have_position = true;
          break;
        case InputEvent::Kind::Button:
          if (typed || !keys_changed.empty()) return finish(io, scale);
          x = e.x;
          y = e.y;
          have_position = true;
          down[static_cast<std::size_t>(e.button)] = e.down;
          button_changed = true;
          break;
        case InputEvent::Kind::Character:
          if (edited) return finish(io, scale);
          ImGui_ImplGlfw_CharCallback(window, e.character);
          typed = true;
          break;
        case InputEvent::Kind::Key:
          if (e.action != GLFW_REPEAT) {
            const bool editing = e.action == GLFW_PRESS && is_editing_key(e.key, e.mods);
            if (keys_changed.contains(e.key) || (editing && (typed || edited))) return finish(io, scale);
            keys_changed.insert(e.key);
            edited = edited || editing;
          }
          ImGui_ImplGlfw_KeyCallback(window, e.key, e.scancode, e.action, e.mods);
          break;
      }
      events.pop_front();
    }
    return finish(io, scale);
  }

 private:
  bool finish(ImGuiIO& io, float scale) {
    // The back end leaves the position unset when the pointer is elsewhere.
    if (have_position && io.MousePos.x != -FLT_MAX) {
      io.MousePos = ImVec2(static_cast<float>(x) / scale, static_cast<float>(y) / scale);
    }
    for (std::size_t i = 0; i < down.size(); ++i) io.MouseDown[i] = down[i];
    return !events.empty();
  }
};

struct Host {
  GLFWwindow* window = nullptr;
  WindowMover mover;
  InputQueue input;
  double last_x = 0.0;
  double last_y = 0.0;
  float scale = 1.0f;           // display scale the window is laid out for
  float reported_scale = 1.0f;  // the monitor's content scale as last reported
};

// The window's size on the screen at a display scale.
int scaled(int logical, float scale) { return static_cast<int>(std::lround(static_cast<float>(logical) * scale)); }

float content_scale(GLFWwindow* window) {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return x > 0.0f ? x : 1.0f;
}

// Gives the window its size at the scale; it cannot be resized otherwise.
void fit_window(GLFWwindow* window, float scale) {
  const int width = scaled(WINDOW_WIDTH, scale);
  const int height = scaled(WINDOW_HEIGHT, scale);
  glfwSetWindowSizeLimits(window, width, height, width, height);
  int w = 0;
  int h = 0;
  glfwGetWindowSize(window, &w, &h);
  if (w != width || h != height) glfwSetWindowSize(window, width, height);
}

void on_content_scale(GLFWwindow* window, float x, float /*y*/) {
  auto* host = static_cast<Host*>(glfwGetWindowUserPointer(window));
  if (host != nullptr && x > 0.0f) host->reported_scale = x;
}

void on_cursor(GLFWwindow* window, double x, double y) {
  auto* host = static_cast<Host*>(glfwGetWindowUserPointer(window));
  if (host == nullptr) return;
  host->last_x = x;
  host->last_y = y;
  host->input.events.push_back(InputEvent{.kind = InputEvent::Kind::Motion, .x = x, .y = y});
}

void on_button(GLFWwindow* window, int button, int action, int /*mods*/) {
  auto* host = static_cast<Host*>(glfwGetWindowUserPointer(window));
  if (host == nullptr || button < 0 || button >= static_cast<int>(host->input.down.size())) return;
  host->input.events.push_back(InputEvent{.kind = InputEvent::Kind::Button,
                                          .x = host->last_x,
                                          .y = host->last_y,
                                          .button = button,
                                          .down = action == GLFW_PRESS});
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  auto* host = static_cast<Host*>(glfwGetWindowUserPointer(window));
  if (host == nullptr || key < 0) return;
  host->input.events.push_back(
      InputEvent{.kind = InputEvent::Kind::Key, .key = key, .scancode = scancode, .action = action, .mods = mods});
}

void on_character(GLFWwindow* window, unsigned int character) {
  auto* host = static_cast<Host*>(glfwGetWindowUserPointer(window));
  if (host == nullptr) return;
  host->input.events.push_back(InputEvent{.kind = InputEvent::Kind::Character, .character = character});
}

// The brand images become OpenGL textures, deleted with the window.
struct Textures {
  std::vector<GLuint> names;

  std::expected<ui::Texture, std::string> upload(std::string_view name, const brand::RgbaImage& image) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) return std::unexpected("upload texture " + std::string(name) + ": no texture name");
    names.push_back(texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    if (glGetError() != GL_NO_ERROR) return std::unexpected("upload texture " + std::string(name) + " failed");
    return ui::Texture{static_cast<std::uintptr_t>(texture), image.width, image.height};
  }

  ~Textures() {
    if (!names.empty()) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  }
};

// Owns GLFW, the window, the font atlas and the toolkit context for the
// life of the loop.
class NativeWindow {
 public:
  NativeWindow() = default;
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;
  ~NativeWindow() {
    if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_glfw_) ImGui_ImplGlfw_Shutdown();
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    if (atlas_ != nullptr) IM_DELETE(atlas_);
    if (host_.window != nullptr) glfwDestroyWindow(host_.window);
    if (glfw_) glfwTerminate();
  }

  // Connects to the display and makes the (still unbaked) font atlas.
  std::expected<void, std::string> start() {
    if (glfwInit() != GLFW_TRUE) return std::unexpected(glfw_error("GLFW could not start"));
    glfw_ = true;
    ui::use_zeroing_toolkit_allocator();
    atlas_ = IM_NEW(ImFontAtlas)();
    return {};
  }

  // The scale the window will most likely open at: its monitor's.
  static float primary_scale() {
    float x = 1.0f;
    float y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor(); monitor != nullptr) glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
  }

  ImFontAtlas& atlas() { return *atlas_; }

  // The window and its GL context; touches neither the atlas nor the toolkit.
  std::expected<void, std::string> open() {
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Kelo");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Kelo");
    host_.window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, "Kelo", nullptr, nullptr);
    if (host_.window == nullptr) return std::unexpected(glfw_error("the window could not be created"));
    host_.scale = content_scale(host_.window);
    host_.reported_scale = host_.scale;
    fit_window(host_.window, host_.scale);
    glfwSetWindowUserPointer(host_.window, &host_);
    // Set before the toolkit's back end, which calls them first from its own.
    glfwSetCursorPosCallback(host_.window, on_cursor);
    glfwSetMouseButtonCallback(host_.window, on_button);
    glfwSetWindowContentScaleCallback(host_.window, on_content_scale);
    glfwMakeContextCurrent(host_.window);
    glfwSwapInterval(1);
    return {};
  }

  void set_icon(const brand::RgbaImage& icon) {
    std::vector<unsigned char> pixels(icon.pixels.begin(), icon.pixels.end());
    GLFWimage image{icon.width, icon.height, pixels.data()};
    glfwSetWindowIcon(host_.window, 1, &image);
  }

  // The toolkit context on the baked atlas, and its back ends.
  std::expected<void, std::string> start_toolkit() {
    ImGui::CreateContext(atlas_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no saved state between runs
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false;  // the window sleeps; a blinking caret would keep it awake
    ImGui::StyleColorsDark();
    imgui_glfw_ = ImGui_ImplGlfw_InitForOpenGL(host_.window, true);
    if (!imgui_glfw_) return std::unexpected(std::string("the toolkit's GLFW back end could not start"));
    // Keys and typed characters are queued here and handed to the back end's
    // own callbacks frame by frame (InputQueue).
    glfwSetKeyCallback(host_.window, on_key);
    glfwSetCharCallback(host_.window, on_character);
    imgui_gl_ = ImGui_ImplOpenGL3_Init("#version 130");
    if (!imgui_gl_) return std::unexpected(std::string("no usable OpenGL 3 context"));
    return {};
  }

  Host& host() { return host_; }
  Textures& textures() { return textures_; }

 private:
  bool glfw_ = false;
  bool imgui_glfw_ = false;
  bool imgui_gl_ = false;
  ImFontAtlas* atlas_ = nullptr;  // shared with the toolkit context, which does not own it
  Host host_;
  Textures textures_;
};

// Start-up work that needs no window, done on a worker while the window and
// its GL context are made: that takes most of the start-up time and keeps
// one core busy, so the fonts and images are ready when the window is.
class AssetWorker {
 public:
  // Until take() returns, `fonts` and `atlas` belong to the worker and no
  // toolkit context may be made (the toolkit's allocator counts into it).
  AssetWorker(ui::FontBook& fonts, ImFontAtlas& atlas) {
    try {
      worker_ = std::thread([this, &fonts, &atlas] { result_ = prepare(fonts, atlas); });
    } catch (const std::system_error&) {
      result_ = prepare(fonts, atlas);  // no thread to be had: done here
    }
  }
  AssetWorker(const AssetWorker&) = delete;
  AssetWorker& operator=(const AssetWorker&) = delete;
  ~AssetWorker() {
    if (worker_.joinable()) worker_.join();
  }

  std::expected<ui::PreparedAssets, std::string> take() {
    if (worker_.joinable()) worker_.join();
    return std::move(result_);
  }

 private:
  static std::expected<ui::PreparedAssets, std::string> prepare(ui::FontBook& fonts, ImFontAtlas& atlas) {
    try {
      return ui::prepare_assets(fonts, atlas, ui::system_font_candidates());
    } catch (const std::exception& e) {
      return std::unexpected(std::string("prepare fonts and images: ") + e.what());
    }
  }

  std::expected<ui::PreparedAssets, std::string> result_ = std::unexpected(std::string("not prepared"));
  std::thread worker_;
};

// The reports a test program asked for (window.hpp); none in kelo.
WindowReports& reports() {
  static WindowReports set;
  return set;
}

class MissingGlyphCount {
 public:
  explicit MissingGlyphCount(std::filesystem::path path) : path_(std::move(path)) { write(); }
  void add(const ui::FontBook& fonts, const ImDrawData* frame) {
    if (frame == nullptr || path_.empty()) return;
    const int shown = fonts.missing_glyph_draws(*frame);
    if (shown == 0) return;
    total_ += shown;
    write();
  }

 private:
  void write() const {
    if (!path_.empty()) (void)platform::write_whole_file(path_, std::to_string(total_) + "\n");
  }
  std::filesystem::path path_;
  long long total_ = 0;
};

class SleepReport {
 public:
  explicit SleepReport(std::filesystem::path path) : path_(std::move(path)) {}
  void falling_asleep() {
    ++sleeps_;
    write("asleep");
  }
  void woken() {
    moving_ = false;
    write("awake");
  }
  // Said once until the next sleep.
  void keeps_moving() {
    if (moving_) return;
    moving_ = true;
    write("moving");
  }

 private:
  void write(std::string_view state) const {
    if (!path_.empty())
      (void)platform::write_whole_file(path_, std::to_string(sleeps_) + " " + std::string(state) + "\n");
  }
  std::filesystem::path path_;
  long long sleeps_ = 0;
  bool moving_ = false;
};

void render(GLFWwindow* window, bool dark_theme, const ui::FontBook& fonts, MissingGlyphCount& missing) {
  ImGui::Render();
  missing.add(fonts, ImGui::GetDrawData());
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const auto clear = ui::clear_color(dark_theme);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

// A new atlas with every noted character, at the current scale, between frames.
void rebuild_fonts(ui::GuiContext& gui) {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  (void)ui::install_font_set(gui);
  ImGui_ImplOpenGL3_CreateFontsTexture();
  ImGui::GetIO().Fonts->ClearTexData();
}

// The toolkit's back end reports window coordinates; the layout is in
// logical pixels, rendered into the framebuffer at the scale.
void apply_scale(GLFWwindow* window, ImGuiIO& io, float scale) {
  int width = 0;
  int height = 0;
  int fb_width = 0;
  int fb_height = 0;
  glfwGetWindowSize(window, &width, &height);
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  io.DisplaySize = ImVec2(static_cast<float>(width) / scale, static_cast<float>(height) / scale);
  if (io.DisplaySize.x > 0.0f && io.DisplaySize.y > 0.0f) {
    io.DisplayFramebufferScale =
        ImVec2(static_cast<float>(fb_width) / io.DisplaySize.x, static_cast<float>(fb_height) / io.DisplaySize.y);
  }
  if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

void run_loop(Host& host, ui::AppState& state, ui::GuiContext& gui, const WindowHooks& hooks) {
  GLFWwindow* window = host.window;
  bool next_frame_now = true;
  int frames_left = FRAMES_AFTER_INPUT;
  auto last_frame = Clock::now();
  MissingGlyphCount missing(reports().missing_glyphs);
  SleepReport sleep_report(reports().sleep);
  bool shown = false;
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    if (next_frame_now) {
      const double since = std::chrono::duration<double>(Clock::now() - last_frame).count();
      glfwWaitEventsTimeout(std::max(0.0, 1.0 / MAX_FRAME_RATE - since));
    } else if (frames_left > 0) {
      glfwPollEvents();
      --frames_left;
    } else {
      sleep_report.falling_asleep();
      glfwWaitEvents();
      sleep_report.woken();
      frames_left = FRAMES_AFTER_INPUT;
    }
    host.mover.follow(window);

    if (host.reported_scale != host.scale) {
      host.scale = host.reported_scale;
      fit_window(window, host.scale);
      gui.fonts.set_scale(host.scale);
    }
    if (gui.fonts.needs_rebuild()) rebuild_fonts(gui);

    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    apply_scale(window, io, host.scale);
    const bool more_input = host.input.feed(window, io, host.scale);
    ImGui::NewFrame();
    last_frame = Clock::now();
    if (hooks.each_frame) hooks.each_frame(state, last_frame);
    next_frame_now = ui::update(state, gui, last_frame);
    // A hook that sets the state before every frame holds its animation, so
    // that state never sleeps either.
    if (next_frame_now &&
        (ui::keeps_moving(state, last_frame) ||
         (hooks.each_frame && ui::seconds_between(state.started_at, last_frame) >= ui::INTRO_SECONDS)))
      sleep_report.keeps_moving();
    // Results that arrive while a frame is drawn again can bring more new
    // characters: a few rounds, each on a grown atlas.
    for (int round = 0; round < 4 && gui.fonts.needs_rebuild(); ++round) {
      // The frame shows characters the atlas does not have yet: it is not
      // shown. The atlas grows and the frame is drawn again with the same
      // pointer; what the input did in the dropped frame stays done and is
      // not repeated (clicks, key presses and typed text count once).
      ImGui::EndFrame();
      rebuild_fonts(gui);
      const ImVec2 pointer = io.MousePos;
      std::array<bool, IM_ARRAYSIZE(io.MouseDown)> buttons{};
      std::copy(std::begin(io.MouseDown), std::end(io.MouseDown), buttons.begin());
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      apply_scale(window, io, host.scale);
      io.MousePos = pointer;
      std::copy(buttons.begin(), buttons.end(), std::begin(io.MouseDown));
      io.DeltaTime = std::max(io.DeltaTime, 1e-4f);
      ImGui::NewFrame();
      next_frame_now = ui::update(state, gui, last_frame);
    }
    render(window, state.dark_theme, gui.fonts, missing);
    if (!shown) {
      // The first frame is up: a launcher started by an update says so.
      shown = true;
      report_launcher_started();
    }
    if (host.mover.active || more_input) frames_left = std::max(frames_left, 1);
  }
}

}  // namespace

void set_window_reports(WindowReports set) { reports() = std::move(set); }

std::expected<void, std::string> run_window(const WindowHooks& hooks) {
  platform::become_dpi_aware();
  NativeWindow native;
  if (auto started = native.start(); !started) return started;
  ui::GuiContext gui;
  gui.fonts.set_scale(NativeWindow::primary_scale());
  std::expected<ui::PreparedAssets, std::string> assets;
  {
    AssetWorker worker(gui.fonts, native.atlas());
    if (auto opened = native.open(); !opened) return opened;
    assets = worker.take();
  }
  if (!assets) return std::unexpected(assets.error());
  native.set_icon(assets->logo);
  if (auto started = native.start_toolkit(); !started) return started;
  Host& host = native.host();

  gui.commands.close = [window = host.window] { glfwSetWindowShouldClose(window, GLFW_TRUE); };
  gui.commands.begin_move = [&host](float x, float y) { host.mover.begin(x * host.scale, y * host.scale); };
  // The window's own scale: if it is not the guessed one, the fonts are
  // baked again before the first frame.
  gui.fonts.set_scale(host.scale);
  ui::GuiHandle repaint([] { glfwPostEmptyEvent(); });
  ui::CreationContext context{
      gui, repaint,
      [&native](std::string_view name, const brand::RgbaImage& image) { return native.textures().upload(name, image); },
      ui::real_operations()};
  auto state = ui::create_app(context, *assets);
  if (!state) return std::unexpected(state.error());
  // The font atlas lives on in the texture; the pixel copies are not kept.
  if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return std::unexpected(std::string("no usable OpenGL 3 context"));
  ImGui::GetIO().Fonts->ClearTexData();

  if (hooks.prepare) hooks.prepare(*state);
  run_loop(host, *state, gui, hooks);

  // A running task (or update check) is not waited for: the process ends
  // with it, before static destructors could pull its shared objects away.
  repaint.disconnect();
  const bool task_running = state->busy || state->update_check_running;
  state = std::unexpected(std::string());
  if (task_running) std::_Exit(0);
  return {};
}

}  // namespace kelo
