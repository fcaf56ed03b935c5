#pragma once

// Keys and modifiers as the shared computer hears them: the window's key events turned into
// the key names of the wire, and the remote modifier keys kept in step with ours.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/input.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::viewer {

// The modifiers held at an event. On this platform the Super key is the Command key, so
// `mac_cmd` and `command` are both Super; Ctrl is Control and Alt is Option.
struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};
Modifiers modifiers_of(std::uint16_t window_modifiers);
// Only the Command key (and its twin flag), as the clipboard shortcuts are sent.
inline constexpr Modifiers kCommandOnly{false, false, false, true, true};

// What the desk has pressed on the focused computer and not yet released.
struct DeskInput {
  std::set<std::string> held_keys;       // ordinary keys, by the bytes of their names
  std::set<std::string> held_modifiers;  // "Alt", "Control", "Meta", "Shift"
  // Set by a captured Command+Tab for a computer that is not a Mac: Control and Alt stay
  // held with the real modifiers until Command is let go.
  bool control_option = false;
  std::vector<MouseButton> held_buttons;  // in press order
};

// The wire name of the key at a position (a USB HID usage, as the window reports it); none
// for the modifier keys and for keys the wire has no name for. Keypad keys travel as the
// keys they type on the main keyboard ("0" to "9", "/", "*", "-", "+", ".", "=", ",",
// "Enter"): the wire has no keypad names, and a Mac's keypad always types them.
std::optional<std::string_view> position_name(std::int32_t usage);
// True for Shift, Ctrl, Alt and Super on either side: never a key of their own on the wire.
bool is_modifier_key(std::int32_t usage);
// The wire name of a key event: letters by the user's layout, every other key by its
// position; none for modifier keys and keys without a name.
std::optional<std::string> key_name(const window::KeyEvent& key);

// Appends one event, built in place in the list: GCC 12 takes a new event moved into the
// list for one whose text may be unset (-Wmaybe-uninitialized).
template <class T>
void add_event(std::vector<InputEvent>& out, T event) {
  out.emplace_back().value.template emplace<T>(std::move(event));
}

// A press of the key followed by its release.
void tap_key(std::string_view name, std::vector<InputEvent>& out);

// Turns one window event into key or scroll events (nothing for other events).
void translate_key(DeskInput& desk, const window::Event& event, std::vector<InputEvent>& out);
// Presses and releases remote modifiers until they are those of `modifiers`; the Command
// key becomes "Meta" on a Mac ("macos") and "Control" everywhere else.
void sync_modifiers(DeskInput& desk, const Modifiers& modifiers, std::string_view remote_os,
                    std::vector<InputEvent>& out);
// Releases every held key, then every held modifier.
void drain_held_keys(DeskInput& desk, std::vector<InputEvent>& out);
// Everything still held, released: keys, modifiers, then mouse buttons in press order.
std::vector<InputEvent> release_held(DeskInput& desk);

// A system shortcut caught while capture was on: the key's wire name and the modifiers held.
struct Shortcut {
  std::string name;
  Modifiers modifiers;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The window's own desk shortcuts are Ctrl+Alt with a key; tooltips and hints name them so.
inline constexpr std::string_view kShortcutLabel = "Ctrl+Alt";
// The key of the first press this frame made while Ctrl and Alt are held, by its position
// ("0" to "9", "D", "F", "S" are the ones the desk uses); modifier keys and repeats are not
// such a press.
std::optional<std::string> desk_shortcut_key(const std::vector<window::Event>& events);
// Ctrl+Q and Ctrl+H stand for Command+Q (quit) and Command+H (hide) on this platform.
enum class AppKey { Quit, Hide };
std::optional<AppKey> app_key(const std::vector<window::Event>& events);

}  // namespace qm::viewer
