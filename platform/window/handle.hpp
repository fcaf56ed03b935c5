#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
  };
  Kind kind = Kind::Focus;
  bool on = true;    // Fullscreen: enter (true) or leave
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
  static Command screenshot(std::string path) { return {Kind::Screenshot, true, std::move(path)}; }
  // A picture of the frame handed back in `ScreenshotTaken::image`, written nowhere.
  static Command capture() { return {Kind::Capture}; }
};

struct HandleState;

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

 private:
  std::shared_ptr<HandleState> state_;
};

}  // namespace qm::window
