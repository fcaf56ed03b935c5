/*
 * Turns the window's key, wheel and clipboard events into wire events and records in DeskInput
 * what the remote has been told is down. Ordinary keys go through translate_key, which adds a name
 * to held_keys on press and sends a release only if the name is still there. Modifier keys are
 * dropped on that path; sync_modifiers sends them by comparing held_modifiers with the state it is
 * given. drain_held_keys and release_held empty those records, so a second call has nothing to
 * send. The two shortcut scans at the end only read events and leave DeskInput alone.
 */
#include "viewer/keys.hpp"

#include <array>
#include <variant>

namespace qm::viewer {

namespace {

// Key positions by USB HID usage (keyboard page). The window's layer reports usages up to
// 231 as they are and a few consumer keys above 256 with numbers of its own.
struct Position {
  std::int32_t usage;
  std::string_view name;
};
// Holds the usages outside the runs that position_name computes. Several usages share a name, such
// as 40 and 88 for "Enter", so a name cannot be turned back into a position.
constexpr Position kPositions[] = {
    {40, "Enter"},
    {41, "Escape"},
    {42, "Backspace"},
    {43, "Tab"},
    {44, "Space"},
    {45, "-"},
    {46, "="},
    {47, "["},
    {48, "]"},
    {49, "\\"},
    {50, "\\"},  // the ISO key left of Enter, where ANSI keyboards have the backslash
    {51, ";"},
    {52, "'"},
    {53, "`"},
    {54, ","},
    {55, "."},
    {56, "/"},
    {57, "CapsLock"},
    {70, "PrintScreen"},
    {71, "ScrollLock"},
    {72, "Pause"},
    {73, "Insert"},
    {74, "Home"},
    {75, "PageUp"},
    {76, "Delete"},
    {77, "End"},
    {78, "PageDown"},
    {79, "Right"},
    {80, "Left"},
    {81, "Down"},
    {82, "Up"},
    {83, "NumLock"},
    {84, "/"},
    {85, "*"},
    {86, "-"},
    {87, "+"},
    {88, "Enter"},
    {99, "."},
    {100, "IntlBackslash"},
    {101, "Menu"},
    {102, "Power"},
    {103, "="},
    {117, "Help"},
    {118, "Menu"},
    {123, "Cut"},
    {124, "Copy"},
    {125, "Paste"},
    {127, "AudioVolumeMute"},
    {128, "AudioVolumeUp"},
    {129, "AudioVolumeDown"},
    {133, ","},
    {156, "Clear"},
    {216, "Clear"},
    // The window layer's own numbers for consumer keys.
    {258, "MediaTrackNext"},
    {259, "MediaTrackPrevious"},
    {260, "MediaStop"},
    {261, "MediaPlayPause"},
    {262, "AudioVolumeMute"},
    {265, "LaunchMail"},
    {266, "LaunchApp2"},  // the calculator
    {267, "LaunchApp1"},  // "my computer"
    {268, "BrowserSearch"},
    {269, "BrowserHome"},
    {270, "BrowserBack"},
    {271, "BrowserForward"},
    {272, "BrowserStop"},
    {273, "BrowserRefresh"},
    {274, "BrowserFavorites"},
    {281, "Eject"},
    {282, "Sleep"},
};

constexpr std::array<std::string_view, 10> kDigits = {"0", "1", "2", "3", "4",
                                                      "5", "6", "7", "8", "9"};
constexpr std::array<std::string_view, 26> kLetters = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                                       "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                                       "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::array<std::string_view, 24> kFunctionKeys = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

bool is_letter(std::int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name of a key the layout reports without a position: its character when it is one
// printable ASCII character, the few control characters that are keys, or its position when
// the layout reports one inside the code.
std::optional<std::string> logical_name(std::int32_t logical) {
  // With the flag set, the remaining bits are a usage, not a character, so they must be stripped
  // before the lookup.
  if (logical & window::kNonCharacterKey) {
    if (auto name = position_name(logical & ~window::kNonCharacterKey)) return std::string(*name);
    return std::nullopt;
  }
  switch (logical) {
    case '\r':
      return "Enter";
    case 27:
      return "Escape";
    case '\b':
      return "Backspace";
    case '\t':
      return "Tab";
    case ' ':
      return "Space";
    case 127:
      return "Delete";
    default:
      break;
  }
  // Clearing bit 0x20 makes the letter a capital: 'a' is 97 and becomes 65, 'A'. Both cases thus
  // share one wire name, and Shift travels separately.
  if (is_letter(logical)) return std::string(1, static_cast<char>(logical & ~0x20));
  if (logical > ' ' && logical < 127) return std::string(1, static_cast<char>(logical));
  return std::nullopt;
}

void add_key(std::string_view name, bool pressed, std::vector<InputEvent>& out) {
  add_event(out, InputEvent::Key{std::string(name), pressed});
}

void scroll(const window::Wheel& wheel, std::vector<InputEvent>& out) {
  if (wheel.dx == 0 && wheel.dy == 0) return;
  float f = 1.0f;
  switch (wheel.unit) {
    case window::WheelUnit::Point:
      // The wire amount is counted in lines: 20 points make one line and a page makes ten. A wheel
      // of 40 points away from the user goes out as about -2.
      f = 0.05f;
      break;
    case window::WheelUnit::Line:
      f = 1.0f;
      break;
    case window::WheelUnit::Page:
      f = 10.0f;
      break;
  }
  // The window's wheel is positive away from the user; the wire's is positive down.
  const float dx = -wheel.dx * f, dy = -wheel.dy * f;
  add_event(out, InputEvent::MouseScroll{static_cast<double>(dx), static_cast<double>(dy)});
}

void key(DeskInput& desk, const window::KeyEvent& event, std::vector<InputEvent>& out) {
  auto name = key_name(event);
  if (!name) return;
  if (event.pressed) {
    // With Command down the remote sees a shortcut; a key left held there would repeat.
    if (modifiers_of(event.modifiers).mac_cmd) {
      // The tap is not entered in held_keys, so the key's real release later finds nothing to
      // erase and sends nothing.
      tap_key(*name, out);
      return;
    }
    // Repeats arrive here too and send another press, while the set keeps a single entry and so a
    // single release.
    add_key(*name, true, out);
    desk.held_keys.insert(*name);
  } else if (desk.held_keys.erase(*name) > 0) {
    add_key(*name, false, out);
  }
}

}  // namespace

Modifiers modifiers_of(std::uint16_t m) {
  const bool super = (m & window::kSuper) != 0;
  // The values follow the field order of Modifiers: alt, ctrl, shift, mac_cmd, command. All are
  // bool, so a swapped pair would still compile.
  return {(m & window::kAlt) != 0, (m & window::kCtrl) != 0, (m & window::kShift) != 0, super,
          super};
}

// The runs are computed by offset: usage 4 gives "A", 30 gives "1" and 104 gives index 12, "F13".
// Zero comes after nine on both the digit row and the keypad, so 39 and 98 need their own lines.
// The views point at string literals and stay valid.
std::optional<std::string_view> position_name(std::int32_t usage) {
  if (usage >= 4 && usage <= 29) return kLetters[usage - 4];
  if (usage >= 30 && usage <= 38) return kDigits[usage - 29];
  if (usage == 39) return kDigits[0];
  if (usage >= 58 && usage <= 69) return kFunctionKeys[usage - 58];
  if (usage >= 89 && usage <= 97) return kDigits[usage - 88];  // keypad 1 to 9
  if (usage == 98) return kDigits[0];                          // keypad 0
  if (usage >= 104 && usage <= 115) return kFunctionKeys[usage - 104 + 12];
  for (const Position& p : kPositions) {
    if (p.usage == usage) return p.name;
  }
  return std::nullopt;
}

bool is_modifier_key(std::int32_t usage) {
  return usage >= 224 && usage <= 231;
}

std::optional<std::string> key_name(const window::KeyEvent& event) {
  if (is_modifier_key(event.physical)) return std::nullopt;
  // A key at usage 20 that types 'a' on the user's layout is sent as "A", not "Q". When the layout
  // gives a non-Latin letter, the position decides, so usage 6 is still "C". A physical value of 0
  // means no position is known, which leaves only the logical code.
  if (is_letter(event.logical) || event.physical == 0) return logical_name(event.logical);
  if (auto name = position_name(event.physical)) return std::string(*name);
  return std::nullopt;
}

void tap_key(std::string_view name, std::vector<InputEvent>& out) {
  add_key(name, true, out);
  add_key(name, false, out);
}

void translate_key(DeskInput& desk, const window::Event& event, std::vector<InputEvent>& out) {
  if (std::holds_alternative<window::CopyRequested>(event)) {
    // Only the letter is tapped here; the modifier that makes it a shortcut must already be down
    // through sync_modifiers.
    tap_key("C", out);
  } else if (std::holds_alternative<window::CutRequested>(event)) {
    tap_key("X", out);
  } else if (std::holds_alternative<window::PasteRequested>(event)) {
    tap_key("V", out);
  } else if (const auto* wheel = std::get_if<window::Wheel>(&event)) {
    scroll(*wheel, out);
  } else if (const auto* k = std::get_if<window::KeyEvent>(&event)) {
    key(desk, *k, out);
  }
}

void sync_modifiers(DeskInput& desk, const Modifiers& modifiers, std::string_view remote_os,
                    std::vector<InputEvent>& out) {
  // Cleared before the wanted set is built, so the Control and Alt it kept down are released in
  // this same call unless they are really held.
  if (!modifiers.mac_cmd) desk.control_option = false;
  std::set<std::string> wanted;
  if (modifiers.shift) wanted.insert("Shift");
  if (modifiers.alt) wanted.insert("Alt");
  if (modifiers.ctrl) wanted.insert("Control");
  // For a remote that is not a Mac, Ctrl and Command both become "Control" and merge in the set;
  // letting go of one while the other is down sends nothing. If remote_os changes from empty to
  // "macos" with Command held, the next call releases "Control" and presses "Meta".
  if (modifiers.mac_cmd) wanted.insert(remote_os == "macos" ? "Meta" : "Control");
  if (desk.control_option) {
    wanted.insert("Control");
    wanted.insert("Alt");
  }
  for (const auto& name : desk.held_modifiers) {
    // Releases go out before new presses, and names in both sets produce no event, so calling
    // again with the same state adds nothing.
    if (!wanted.contains(name)) add_key(name, false, out);
  }
  for (const auto& name : wanted) {
    if (!desk.held_modifiers.contains(name)) add_key(name, true, out);
  }
  desk.held_modifiers = std::move(wanted);
}

void drain_held_keys(DeskInput& desk, std::vector<InputEvent>& out) {
  // Keys go up before modifiers, so no key is left down without the modifiers it was pressed with.
  for (const auto& name : desk.held_keys) add_key(name, false, out);
  for (const auto& name : desk.held_modifiers) add_key(name, false, out);
  desk.held_keys.clear();
  desk.held_modifiers.clear();
}

std::vector<InputEvent> release_held(DeskInput& desk) {
  std::vector<InputEvent> out;
  drain_held_keys(desk, out);
  for (MouseButton button : desk.held_buttons)
    add_event(out, InputEvent::MouseButton{button, false});
  desk.held_buttons.clear();
  return out;
}

std::optional<std::string> desk_shortcut_key(const std::vector<window::Event>& events) {
  for (const auto& event : events) {
    const auto* k = std::get_if<window::KeyEvent>(&event);
    if (!k || !k->pressed || k->repeat || is_modifier_key(k->physical)) continue;
    const Modifiers m = modifiers_of(k->modifiers);
    if (!m.ctrl || !m.alt) continue;
    // The position comes first here, unlike in key_name, so a layout that types another character
    // with Ctrl and Alt does not change the shortcut. The first matching press decides: if its
    // position has no name, later events are not looked at.
    if (k->physical != 0) {
      if (auto name = position_name(k->physical)) return std::string(*name);
      return std::nullopt;
    }
    return logical_name(k->logical);
  }
  return std::nullopt;
}

std::optional<AppKey> app_key(const std::vector<window::Event>& events) {
  for (const auto& event : events) {
    const auto* k = std::get_if<window::KeyEvent>(&event);
    if (!k || !k->pressed || k->repeat) continue;
    const Modifiers m = modifiers_of(k->modifiers);
    // Shift is not tested, so Ctrl+Shift+Q counts as Ctrl+Q. Presses of other keys are passed over
    // and the scan goes on.
    if (!m.ctrl || m.alt || m.mac_cmd) continue;
    const auto name = key_name(*k);
    if (name == "Q") return AppKey::Quit;
    if (name == "H") return AppKey::Hide;
  }
  return std::nullopt;
}

}  // namespace qm::viewer
