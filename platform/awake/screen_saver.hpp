#pragma once

#include <memory>

#include "platform/xcb_handle.hpp"

namespace qm::awake {

// Keeps the display on while it lives: the screen saver is reset (which wakes a blanked
// display) and then suspended, and the display's power is switched on where the server offers
// DPMS. The suspension belongs to our own X connection, so it ends when this does, or when
// the program ends however it ends. With no X display it does nothing.
class DisplayOn {
 public:
  static DisplayOn take();

  DisplayOn(DisplayOn&&) noexcept = default;
  DisplayOn& operator=(DisplayOn&&) noexcept = default;
  ~DisplayOn();

  bool held() const { return connection_ != nullptr; }

 private:
  DisplayOn() = default;
  std::unique_ptr<xcb::Connection> connection_;
};

}  // namespace qm::awake
