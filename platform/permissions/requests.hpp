#pragma once

// Asking for the permissions and opening their settings. An X11 desktop has neither a prompt
// nor a settings pane for them: each says so in one line on standard error and does nothing
// else.
namespace qm::permissions {

// Whether the screen may be captured now (there is nothing to ask).
bool request_screen();
void request_control();
void open_screen_settings();
void open_control_settings();

}  // namespace qm::permissions
