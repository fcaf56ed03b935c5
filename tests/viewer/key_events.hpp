/*
 * Builds key events for both ends of the translation: down and up make what the window reports,
 * press and release what the remote is sent. The PrintTo overloads stand in qm, outside the
 * helpers' namespace, because GoogleTest finds them through the namespace of the printed type.
 */
#pragma once

// Short ways to write the window's key events and the wire's key events in tests.

#include <ostream>
#include <string>
#include <variant>

#include "platform/window/input.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::testing::keys {

// Combined modifier masks are ints, and the cast is needed because braces do not allow a narrowing
// conversion.
inline window::Event down(std::int32_t logical, std::int32_t physical, int modifiers,
                          bool repeat = false) {
  return window::KeyEvent{logical, physical, true, repeat, static_cast<std::uint16_t>(modifiers)};
}
inline window::Event up(std::int32_t logical, std::int32_t physical, int modifiers) {
  return window::KeyEvent{logical, physical, false, false, static_cast<std::uint16_t>(modifiers)};
}
// The modifier keys, by their position.
inline constexpr std::int32_t kLeftCtrl = 224, kLeftShift = 225, kLeftAlt = 226, kLeftSuper = 227;
// The logical code is the position with the non-character flag added. Tests pass as `held` the
// state after the change: kShift when Shift goes down, 0 when it comes up.
inline window::Event modifier_down(std::int32_t usage, int held) {
  return down(window::kNonCharacterKey | usage, usage, held);
}
inline window::Event modifier_up(std::int32_t usage, int held) {
  return up(window::kNonCharacterKey | usage, usage, held);
}

inline InputEvent press(std::string name) {
  return InputEvent::Key{std::move(name), true};
}
inline InputEvent release(std::string name) {
  return InputEvent::Key{std::move(name), false};
}

}  // namespace qm::testing::keys

namespace qm {

// Readable failures: the wire's events as "Shift+", "A-", "move 0.25,0.5" and the like.
inline void PrintTo(const InputEvent& event, std::ostream* os) {
  // The lambda is compiled for each alternative of the variant. The last branch takes whatever is
  // not named above it, so a new alternative without a `text` member would fail to compile here.
  std::visit(
      [os](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InputEvent::Key>) {
          *os << e.code << (e.pressed ? "+" : "-");
        } else if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
          *os << "move " << e.x << "," << e.y;
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          *os << "button " << static_cast<int>(e.button) << (e.pressed ? "+" : "-");
        } else if constexpr (std::is_same_v<T, InputEvent::MouseScroll>) {
          *os << "scroll " << e.dx << "," << e.dy;
        } else {
          *os << "text " << e.text;
        }
      },
      event.value);
}

// Clipboard text is shown by its size alone, which keeps a failed paste of several hundred
// thousand bytes readable. Other kinds print only their index in the variant.
inline void PrintTo(const ViewerMessage& message, std::ostream* os) {
  if (const auto* input = std::get_if<ViewerMessage::Input>(&message.value)) {
    PrintTo(input->event, os);
  } else if (const auto* clipboard = std::get_if<ViewerMessage::Clipboard>(&message.value)) {
    *os << "clipboard " << clipboard->text.size() << " bytes";
  } else {
    *os << "message " << message.value.index();
  }
}

}  // namespace qm
