#pragma once

#include <functional>

// Asking for the permissions and opening their settings. An X11 desktop has neither a prompt
// nor a settings pane for them: each says so in one line on standard error and does nothing
// else.
namespace qm::permissions {

// Whether the screen may be captured now (there is nothing to ask).
bool request_screen();
void request_control();
void open_screen_settings();
void open_control_settings();

// What the window may do about a permission that is missing: whether the desktop has a
// prompt or a settings pane at all, and the operations that bring them up.
struct Requests {
  bool can_ask = false;
  std::function<void()> request_screen;
  std::function<void()> request_control;
  std::function<void()> open_screen_settings;
  std::function<void()> open_control_settings;
};

// This desktop's: on X11 nothing can be asked, so nothing is offered.
Requests desktop_requests();

}  // namespace qm::permissions
