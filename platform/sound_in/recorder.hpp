#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "protocol/error.hpp"
#include "protocol/result.hpp"

namespace qm::sound_in {

// Receives captured sound: interleaved stereo frames (left, right) of 32-bit floats at
// 48,000 frames a second. Called on the sound server's thread, one call at a time.
using Sink = std::function<void(std::span<const float> interleaved)>;

enum class State { Starting, Running, Failed };

// Records what this computer plays: the monitor of the sound server's default output.
class Recorder {
 public:
  // Begins connecting to the sound server and returns without waiting for it; state() tells
  // how far it got. Fails at once only when no connection can even be begun.
  static Result<std::unique_ptr<Recorder>> start(Sink sink);

  // Stops recording; once it returns the sink is not called again.
  virtual ~Recorder() = default;

  virtual State state() const = 0;
  // Why recording failed or ended, once state() is Failed.
  virtual std::optional<Error> failure() const = 0;
};

}  // namespace qm::sound_in
