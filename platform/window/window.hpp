#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/window/handle.hpp"
#include "platform/window/input.hpp"
#include "platform/window/record.hpp"
#include "platform/window/textures.hpp"
#include "protocol/result.hpp"

namespace qm::window {

struct Options {
  std::string title = "Quillmere";
  int width = 1100;
  int height = 720;
  // The smallest inner size the user may make the window; 0 leaves it to the system.
  int min_width = 0;
  int min_height = 0;
  // Open minimised and without taking the focus.
  bool background = false;
  // Wait for the display's refresh before showing a frame.
  bool vsync = true;
  // What lies under everything drawn, as normalised red, green, blue, alpha.
  std::array<float, 4> clear{0, 0, 0, 1};
};

// What the application sees of the window during one frame.
struct Frame {
  const Input& input;
  Textures* textures = nullptr;  // null outside a real window (kit tests)
  Record& shown;
  Handle handle;
  double time = 0;  // seconds since the window opened
  float dt = 0;     // seconds since the previous frame
  // Ask for another frame right after this one (an animation is running).
  void request_repaint() { repaint = true; }
  bool repaint = false;
};

// The application behind the window. Both hooks run on the window thread once per frame:
// `update` first, for work that draws nothing, then `draw`.
class App {
 public:
  virtual ~App() = default;
  virtual void update(Frame&) {}
  virtual void draw(Frame& frame) = 0;
};

// One native window with an OpenGL 3.3 context and the toolkit's context, drawn on demand:
// between frames the window thread sleeps until an event arrives, a repaint is requested
// or the earliest requested repaint time is due. Only one window exists at a time.
class Window {
 public:
  static Result<std::unique_ptr<Window>> open(const Options& options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  Handle handle() const;
  Textures& textures();

  // Runs frames until the window is closed (by a close command, or by the user unless the
  // application cancels it). Must be called on the thread that opened the window.
  Result<void> run(App& app);

  // What the last frame drawn showed (on the window thread, between or after runs).
  const Record& shown() const;
  std::uint64_t frames() const;
  // True while the loop sleeps with no repaint time set: only an event wakes it.
  bool idle() const;

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::window
