#pragma once

#include <functional>
#include <memory>
#include <span>

#include "protocol/error.hpp"
#include "protocol/result.hpp"

namespace qm::sound_out {

// What the device plays: interleaved 32-bit float samples at its own rate.
struct Format {
  unsigned rate = 0;
  unsigned channels = 0;
};

// Asked for the next device buffer of interleaved samples, already filled with silence.
// Runs on the sound system's real-time thread: it must not block for long or allocate.
using Fill = std::function<void(std::span<float> samples)>;
// Told once when the stream fails while playing, on the sound system's thread.
using OnError = std::function<void(const Error& error)>;

// One output stream on a sound device. It plays from `start` until it is dropped; dropping
// it stops the stream, after which no callback runs.
class Output {
 public:
  virtual ~Output() = default;
  // The device's own configuration, which the stream plays in.
  virtual Format format() const = 0;
  // Builds the stream and starts it; called at most once.
  virtual Result<void> start(Fill fill, OnError on_error) = 0;
};

// The default output device of the sound server (PulseAudio): "no speakers" when no server
// answers or it has no default sink. The stream keeps a small buffer (tens of ms) so that
// the caller's own jitter buffer decides the latency.
Result<std::unique_ptr<Output>> open_speakers();

}  // namespace qm::sound_out
