#pragma once

// System shortcuts for the focused computer. The desktop acts on a few key combinations
// before any window sees them (switching programs, the launcher, moving between work
// spaces). While capture is on, the window grabs the whole keyboard, and the combinations
// of the table below are taken out of the window's key events into a queue that the desk
// sends to the focused computer each frame.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/window/handle.hpp"
#include "platform/window/input.hpp"
#include "platform/window/window.hpp"
#include "viewer/keys.hpp"

namespace qm::viewer {

// At most this many shortcuts wait at once; past it a combination goes on as an ordinary
// key of the window.
inline constexpr int kMaxQueuedShortcuts = 21;

// The queued name of a combination in the table, matched by the key's position, with
// Ctrl, Alt and Super held exactly as listed (Shift, Caps Lock and Num Lock do not count):
// Super+Tab, Super+`, Super+Space and Ctrl+Space, Ctrl with an arrow key.
std::optional<std::string_view> shortcut_combo(const window::KeyEvent& key);

// Puts the shortcut diverter in front of the window's keys; once, until `stop_key_tap`.
void start_key_tap(const window::Handle& window);
// Takes the diverter away, lets go of the keyboard and forgets what was queued (at exit).
void stop_key_tap();

// The diverter, run by the window for each key event: true takes the event away from the
// window. A combination's press is queued (and the window asked to draw); its release is
// taken as well, so the desktop never sees half of it.
bool shortcut_tap_callback(const window::KeyEvent& key);

// The process-wide capture flag, set by the window's logic every frame: with the frame, the
// keyboard grab follows at once (`sync_keyboard_grab`).
void set_capture(bool on, const window::Frame& frame);
void set_capture(bool on);
bool capture();
// Keeps the window's keyboard grab in step with the capture flag while the diverter is in
// place: held only while capture is on (and the window has the focus, which the window
// itself checks); let go in the frame capture goes off.
void sync_keyboard_grab(const window::Input& input, const window::Handle& window);

// The shortcuts queued since the last call, oldest first.
std::vector<Shortcut> take_shortcuts();

}  // namespace qm::viewer
