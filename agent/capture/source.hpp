#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "agent/capture/demo_clock.hpp"
#include "agent/capture/picture.hpp"
#include "protocol/result.hpp"

namespace qm::capture {

// The stream of pictures of one display: a screen source fed by the X server, or a demo
// source that paints synthetic desktops. Used by one thread.
class Source {
 public:
  // How a source makes its frames.
  class Feed {
   public:
    virtual ~Feed() = default;
    // Waits up to about `timeout` for a newer frame and, when one came, puts it in `current`.
    virtual Result<bool> next(std::chrono::nanoseconds timeout, std::optional<Frame>& current) = 0;
    // Takes back a frame that leaves the source; may be called from any thread.
    virtual void release(Frame frame) = 0;
    // Changes the most frames a second (at least 1).
    virtual void set_fps(std::uint32_t fps) = 0;
  };

  // Opens the display `display` (else the primary one, else the first) at most `fps` frames a
  // second, its frames in `format` (Rgba or Bgrx). `reuse` becomes the current frame until the
  // first new one arrives.
  static Result<Source> screen(std::uint32_t fps, std::optional<std::uint32_t> display,
                               std::optional<Frame> reuse = std::nullopt,
                               screen::PixelFormat format = screen::PixelFormat::Rgba);
  // A demo source; reads QUILLMERE_DEMO_SWITCH. `fps` must not be 0.
  static Source demo(std::uint32_t fps, std::optional<std::uint32_t> display);
  static Source demo(std::uint32_t fps, std::optional<std::uint32_t> display,
                     DemoSettings settings);

  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept;
  ~Source();

  // True when a new frame is current; false when none came within `timeout`. An error means
  // the source is of no further use.
  Result<bool> update(std::chrono::nanoseconds timeout);

  // The current frame as RGB, scaled down (to an even size) when wider than `max_width`;
  // nothing before the first frame. Does not consume the frame.
  Result<std::optional<Picture>> picture(std::uint32_t max_width);

  const Frame* current() const { return current_ ? &*current_ : nullptr; }
  // Moves the current frame out, to hand it to the source that replaces this one.
  std::optional<Frame> take_current();
  // Changes the most frames a second (at least 1) from now on.
  void set_fps(std::uint32_t fps) {
    if (feed_) feed_->set_fps(fps);
  }
  // Gives back a frame taken out with take_current, so its buffer serves again. May be
  // called from any thread.
  void recycle(Frame frame) {
    if (feed_) feed_->release(std::move(frame));
  }

 private:
  Source(std::unique_ptr<Feed> feed, std::optional<Frame> current)
      : feed_(std::move(feed)), current_(std::move(current)) {}

  std::unique_ptr<Feed> feed_;
  std::optional<Frame> current_;
  Bytes scaled_;  // scaling scratch, kept between pictures
};

// The size `Source::picture` gives a `width` × `height` frame for `max_width`.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width);

}  // namespace qm::capture
