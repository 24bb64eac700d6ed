/*
 * Lets any thread wake the GUI loop through a callback guarded by a shared mutex, so once
 * disconnect returns, no wake call is running or can start.
 */
#include "ui/tasks/gui_handle.hpp"

namespace kelo::ui {

GuiHandle::GuiHandle(std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
  shared_->wake = std::move(wake);
}

void GuiHandle::request_repaint() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->wake) shared_->wake();
}

void GuiHandle::disconnect() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->wake = nullptr;
}

}  // namespace kelo::ui
