// The shared handle of the GUI context that background tasks hold: through it
// any thread may ask the GUI loop to draw the next frame at once. The window
// disconnects it when it closes, after which requests do nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace kelo::ui {

class GuiHandle {
 public:
  GuiHandle() = default;
  // `wake` must be callable from any thread (it interrupts the loop's wait).
  explicit GuiHandle(std::function<void()> wake);

  void request_repaint() const;
  // The window is gone: later requests are ignored.
  void disconnect() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::function<void()> wake;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelo::ui
