#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input/device.hpp"
#include "protocol/result.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::input {

// The display a viewer looks at, in desktop coordinates.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The key a viewer's key name stands for: one of the named keys (case matters), or the
// character key of a name that is exactly one character. Nothing for any other name.
std::optional<Key> key_code(std::string_view name);

// Carries one viewer's mouse and keyboard events out on this computer, remembering what it
// holds down so that nothing stays pressed once it is gone. Bound to one thread.
class Injector {
 public:
  // Opens this computer's input device. Fails with "input control unavailable" and the
  // device's reason beneath it.
  static Result<Injector> create();
  explicit Injector(std::unique_ptr<Device> device);

  Injector(Injector&&) noexcept = default;
  Injector& operator=(Injector&&) = delete;
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;
  // Releases every held key, then every held button in the order they were pressed.
  ~Injector();

  // Errors are the device's own; the injector stays usable after one.
  Result<void> inject(const InputEvent& event, const Bounds& display);

 private:
  Result<void> move(const InputEvent::MouseMove& move, const Bounds& display);
  Result<void> button(const InputEvent::MouseButton& button);
  Result<void> scroll(const InputEvent::MouseScroll& scroll);
  Result<void> key(const InputEvent::Key& key);
  Result<void> text(const InputEvent::Text& text);

  std::unique_ptr<Device> device_;
  std::vector<MouseButton> held_buttons_;
  std::set<std::string> held_keys_;
  double carry_x_ = 0;
  double carry_y_ = 0;
};

}  // namespace qm::input
