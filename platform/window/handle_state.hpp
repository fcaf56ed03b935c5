#pragma once

#include <SDL.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/window/handle.hpp"

namespace qm::window {

// What handles share with the window thread. The lock also keeps SDL alive while a
// handle pushes its wake-up event: the window clears `alive` under it before shutting
// SDL down.
struct HandleState {
  std::mutex mutex;
  bool alive = false;
  std::uint32_t wake_type = 0;
  bool wake_pending = false;
  bool repaint = false;  // a frame is wanted now, not only a new look at the deadline
  std::vector<Command> commands;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const KeyFilter> key_filter;

  void wake_locked();
};

}  // namespace qm::window
