#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "client/sound/format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

struct OpusEncoder;

namespace qm::sound {

// Turns captured sound, one stereo frame at a time, into Opus packets of 20 ms
// (48 kHz stereo, 96 kb/s, complexity 5). Long silence costs nothing: after ten silent
// packets in a row no more are given until sound comes back.
//
// One thread at a time; the owner serialises access.
class Packer {
 public:
  // Fails with the codec's text when the encoder cannot be made or configured.
  static Result<Packer> create();

  // Adds one frame. Gives a packet (at most 1,500 bytes) when this frame completes 20 ms of
  // sound that is to be sent, otherwise nothing. A packet the codec fails on is dropped.
  std::optional<Bytes> push(float left, float right);
  std::optional<Bytes> push(Frame frame) { return push(frame.left, frame.right); }

 private:
  struct FreeEncoder {
    void operator()(OpusEncoder* encoder) const;
  };
  explicit Packer(std::unique_ptr<OpusEncoder, FreeEncoder> encoder);

  std::unique_ptr<OpusEncoder, FreeEncoder> encoder_;
  std::array<float, kPacketSamples> samples_{};
  std::size_t filled_ = 0;
  unsigned silent_count_ = 0;
};

}  // namespace qm::sound
