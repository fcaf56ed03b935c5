#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/window/image.hpp"

namespace qm::window {

// Modifier keys held during an event, as bits.
enum Modifier : std::uint16_t {
  kShift = 1 << 0,
  kCtrl = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,
};

// One key press or release. `physical` is the USB HID usage of the key's position (layout
// independent); `logical` is what the layout makes of it: the Unicode code point of the
// unshifted character for character keys, else the HID usage with bit 30 set.
struct KeyEvent {
  std::int32_t logical = 0;
  std::int32_t physical = 0;
  bool pressed = false;
  bool repeat = false;
  std::uint16_t modifiers = 0;
};
inline constexpr std::int32_t kNonCharacterKey = 1 << 30;

struct PointerMoved {
  float x = 0, y = 0;
};

enum class PointerButton { Left, Right, Middle, Back, Forward };
struct PointerPressed {
  PointerButton button = PointerButton::Left;
  bool pressed = false;
  float x = 0, y = 0;
  std::uint16_t modifiers = 0;
};

enum class WheelUnit { Line, Point, Page };
// Positive y: the wheel turned away from the user (scrolling up); positive x: to the right.
struct Wheel {
  float dx = 0, dy = 0;
  WheelUnit unit = WheelUnit::Line;
  std::uint16_t modifiers = 0;
};

struct TextTyped {
  std::string text;
};

// Ctrl+C, Ctrl+X and Ctrl+V, the clipboard shortcuts of this platform; the key event is
// reported as well.
struct CopyRequested {};
struct CutRequested {};
struct PasteRequested {
  std::string text;  // the clipboard's text at the moment of the shortcut
};

// The outcome of a screenshot command, one frame after the frame it captured.
struct ScreenshotTaken {
  std::string path;
  std::string error;           // empty on success
  std::optional<Image> image;  // the picture, for a capture command
};

using Event = std::variant<KeyEvent, PointerMoved, PointerPressed, Wheel, TextTyped, CopyRequested,
                           CutRequested, PasteRequested, ScreenshotTaken>;

// What happened to the window since the previous frame, in order.
struct Input {
  std::vector<Event> events;
  // Files dropped onto the window during this frame, as paths.
  std::vector<std::string> dropped_files;
  // Files dragged over the window and not yet dropped. SDL 2 reports files only when they
  // are dropped, so this stays empty on this platform; `files_over` tells that a drag that
  // offers files is over the window.
  std::vector<std::string> hovered_files;
  bool files_over = false;
  // The user asked to close the window; it closes after this frame unless the frame sends
  // `Command::cancel_close()`.
  bool close_requested = false;
  bool focused = false;
  std::optional<bool> focus_changed;
  // The pointer's last known position in the window, when it is inside.
  std::optional<std::pair<float, float>> pointer;
  float width = 0, height = 0;
  // The window's state as this frame starts.
  std::uint16_t modifiers = 0;  // held now, after this frame's events
  bool fullscreen = false;
  bool maximised = false;
  bool keyboard_grabbed = false;
};

}  // namespace qm::window
