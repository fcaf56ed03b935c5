#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/window/input.hpp"

namespace qm::window {

// Something the window thread does to the window on behalf of any thread.
struct Command {
  enum class Kind {
    Minimise,
    Restore,
    Focus,
    Attention,
    Close,
    CancelClose,
    StartDrag,
    Fullscreen,
    Maximise,
    Screenshot,
    Capture,
    KeyboardGrab,
  };
  Kind kind = Kind::Focus;
  bool on = true;    // Fullscreen, Maximise, KeyboardGrab: enter (true) or leave
  std::string path;  // Screenshot: the PNG file to write

  static Command minimise() { return {Kind::Minimise}; }
  static Command restore() { return {Kind::Restore}; }
  static Command focus() { return {Kind::Focus}; }
  static Command attention() { return {Kind::Attention}; }
  static Command close() { return {Kind::Close}; }
  static Command cancel_close() { return {Kind::CancelClose}; }
  static Command start_drag() { return {Kind::StartDrag}; }
  static Command fullscreen(bool on) { return {Kind::Fullscreen, on}; }
  static Command maximise() { return {Kind::Maximise}; }
  // Maximised (true) or back to the size it had before.
  static Command maximise(bool on) { return {Kind::Maximise, on}; }
  // Takes every key of the keyboard for this window while it has the focus, shortcuts of the
  // desktop included. Losing the focus or closing the window lets go for good: a grab is
  // asked for again when it is wanted again.
  static Command keyboard_grab(bool on) { return {Kind::KeyboardGrab, on}; }
  static Command screenshot(std::string path) { return {Kind::Screenshot, true, std::move(path)}; }
  // A picture of the frame handed back in `ScreenshotTaken::image`, written nowhere.
  static Command capture() { return {Kind::Capture}; }
};

struct HandleState;

// Looks at each key event on the window thread before anything else sees it; true takes the
// event away from the window's toolkit and from the frame's input.
using KeyFilter = std::function<bool(const KeyEvent&)>;

// A copyable, thread-safe way to reach a window from any thread. A handle whose window has
// closed (or a default-made one) does nothing.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<HandleState> state) : state_(std::move(state)) {}

  // Draw a new frame soon.
  void request_repaint() const;
  // Draw a new frame no later than `delay` from now.
  void request_repaint_after(std::chrono::milliseconds delay) const;
  // Run a command on the window thread before the next frame.
  void send(Command command) const;
  // Puts a key filter in place of the previous one (none: every key goes on).
  void set_key_filter(KeyFilter filter) const;

 private:
  std::shared_ptr<HandleState> state_;
};

}  // namespace qm::window
