#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "protocol/result.hpp"

namespace qm::input {

// Keys that have a name rather than a character.
enum class NamedKey {
  Alt,
  Backspace,
  Control,
  Delete,
  Down,
  End,
  Enter,
  Escape,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Home,
  Left,
  Meta,
  PageDown,
  PageUp,
  Right,
  Shift,
  Space,
  Tab,
  Up,
};

// A named key, or the key that produces one Unicode character in the current layout.
using Key = std::variant<NamedKey, char32_t>;

enum class Button { Left, Right, Middle };

// A point in desktop pixels.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Synthetic keyboard and pointer events on this computer's desktop. Coordinates are desktop
// pixels; scroll amounts are pixels, positive meaning down or right.
class Device {
 public:
  virtual ~Device() = default;

  virtual Result<void> move_to(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> move_by(std::int32_t dx, std::int32_t dy) = 0;
  virtual Result<void> button(Button button, bool pressed) = 0;
  virtual Result<void> scroll_vertical(std::int32_t pixels) = 0;
  virtual Result<void> scroll_horizontal(std::int32_t pixels) = 0;
  virtual Result<void> key(const Key& key, bool pressed) = 0;
  // Types the text as it stands, whatever modifiers are held.
  virtual Result<void> type(std::u32string_view text) = 0;
  // Where the pointer is now. A device that can't tell says so.
  virtual Result<Point> location() { return fail("the pointer's place can't be read"); }
};

// The desktop's injector (XTest on the X display named by DISPLAY). Fails when the display
// can't be opened or doesn't let clients inject events.
Result<std::unique_ptr<Device>> open_device();

}  // namespace qm::input
