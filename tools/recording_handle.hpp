#pragma once

// A window handle with no window behind it that keeps the commands sent through it, for
// tests of what the application asks of its window. Header only: it needs the window
// layer, which the tools library does not link.

#include <mutex>
#include <vector>

#include "platform/window/handle.hpp"
#include "platform/window/handle_state.hpp"

namespace qm::testing {

class RecordingHandle {
 public:
  RecordingHandle() {
    std::lock_guard lock(state_->mutex);
    state_->alive = true;
    state_->wake_pending = true;  // nothing to wake
  }

  window::Handle handle() const { return window::Handle(state_); }

  // The commands sent since the last call, in order.
  std::vector<window::Command> take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->commands, {});
  }
  bool repaint_asked() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->repaint, false);
  }

 private:
  std::shared_ptr<window::HandleState> state_ = std::make_shared<window::HandleState>();
};

}  // namespace qm::testing
