#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/hear/packet_queue.hpp"
#include "platform/sound_in/recorder.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::hear {

// One second of sound at 20 ms a packet.
inline constexpr std::size_t kQueuedPackets = 50;
// How long the sound server may take to start recording.
inline constexpr std::chrono::seconds kStartTimeout{5};

// The shared computer's sound for one listening viewer, as Opus packets. Owned by the
// session's frame loop; dropping it stops the capture.
class Hearing {
 public:
  // Starts capturing what this computer plays. Returns at once: the sound server is
  // reached in the background, and a start that fails or takes too long shows in problem().
  // Fails directly only when the packer can't be made or no connection can be begun.
  static Result<Hearing> start();
  // A 440 Hz tone at a fifth of full scale in both channels, made in real time on a thread
  // of its own, in place of the computer's sound.
  static Result<Hearing> demo();

  Hearing(Hearing&&) noexcept;
  Hearing& operator=(Hearing&&) = delete;
  ~Hearing();

  // Every packet waiting, oldest first, without waiting for more.
  std::vector<Bytes> take();
  // Why no sound comes: the capture failed, ended, or didn't start in time ("sound didn't
  // start"). The frame loop drops this Hearing then and tries again later.
  std::optional<Error> problem() const;

 private:
  struct Capture;
  Hearing();

  std::shared_ptr<PacketQueue> packets_;
  std::unique_ptr<sound_in::Recorder> recorder_;
  std::chrono::steady_clock::time_point started_;
  std::thread tone_;
  mutable bool ran_ = false;  // the recording was seen running once
};

}  // namespace qm::hear
