#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "client/sound/format.hpp"
#include "client/sound/queue.hpp"
#include "platform/sound_out/output.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

struct OpusDecoder;

namespace qm::sound {

// Plays the agent's Opus packets on this computer's speakers: decodes each packet,
// resamples it linearly to the device's rate and queues it in a small adaptive jitter
// buffer (see Queue) that the device's stream drains.
//
// `play` runs on one thread (the connection's message thread); the device drains the queue
// on its own thread. When the stream fails, "sound: <error>" is printed and `broken()`
// turns true; the owner then replaces the player.
class Player {
 public:
  // Opens the default speakers: "no speakers" when there are none.
  static Result<Player> start();
  // Plays through the given output (the speakers, or a fake device in tests).
  static Result<Player> start(std::unique_ptr<sound_out::Output> output);

  // Decodes one packet and queues its sound; a packet the codec refuses gives the codec's
  // text and changes nothing.
  Result<void> play(ByteView packet);

  Player(Player&&) noexcept = default;
  // Stops this player's stream before its queue goes.
  Player& operator=(Player&& other) noexcept;

  bool broken() const { return broken_->load(); }
  const Queue& queue() const { return *queue_; }

 private:
  struct FreeDecoder {
    void operator()(OpusDecoder* decoder) const;
  };
  Player() = default;

  std::unique_ptr<Queue> queue_;
  std::shared_ptr<std::atomic<bool>> broken_;
  std::unique_ptr<OpusDecoder, FreeDecoder> decoder_;
  double step_ = 1;
  double position_ = 0;
  Frame previous_;
  std::vector<float> decoded_;
  std::vector<Frame> resampled_;
  // Last, so that it is dropped first: no callback runs once the rest goes.
  std::unique_ptr<sound_out::Output> output_;
};

}  // namespace qm::sound
