#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/screen/frame.hpp"
#include "platform/screen/monitors.hpp"
#include "protocol/result.hpp"

namespace qm::screen {

struct RecordOptions {
  // Most frames a second; at least 1.
  std::uint32_t fps = 60;
  // Where frame buffers come from; required.
  std::shared_ptr<FramePool> pool;
  // Learn of changes from the server's DAMAGE extension when it has one; false compares each
  // grab with the last one instead.
  bool watch_damage = true;
  // The frames' pixels: Rgba, or Bgrx to take the server's pixels as they come, unconverted.
  PixelFormat format = PixelFormat::Rgba;
};

// What waiting on a recorder gave.
struct Received {
  enum class Kind { Frame, TimedOut, Ended };
  Kind kind = Kind::TimedOut;
  Frame frame;  // set for Kind::Frame; its buffer belongs to the pool
};

// Records one monitor: after start() it delivers a frame when the monitor's pixels changed
// (and one at the start), at most `fps` a second, on a thread of its own. Frames wait in a
// queue bounded by the pool; when the reader falls behind the oldest waiting frame is
// dropped. Owned and used by one thread.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Result<void> start() = 0;
  // Ends the delivery thread; frames still queued go back to the pool.
  virtual Result<void> stop() = 0;
  // Waits up to `timeout` for the next frame.
  virtual Received wait(std::chrono::nanoseconds timeout) = 0;
  // Changes the most frames a second (at least 1) while recording.
  virtual void set_fps(std::uint32_t fps) = 0;
};

// A recorder of `monitor` on the X display, grabbing through MIT-SHM when the server has it
// and learning of changes through DAMAGE (without it, by comparing grabs).
Result<std::unique_ptr<Recorder>> open_recorder(const Monitor& monitor, RecordOptions options);

}  // namespace qm::screen
