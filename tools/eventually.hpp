#pragma once

// Waiting in tests for what another thread or process makes true.

#include <chrono>
#include <functional>
#include <thread>

#include "platform/window/handle.hpp"

namespace qm::testing {

// Polls `done` until it holds or a generous time passes (builds run side by side here).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The same for what a window's frames record: each look asks for another frame, since a
// window drawn on demand draws nothing while nothing happens.
inline bool eventually_drawn(const window::Handle& window, const std::function<bool()>& done) {
  return eventually([&] {
    window.request_repaint();
    return done();
  });
}

}  // namespace qm::testing
