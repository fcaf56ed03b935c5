#pragma once

#include <cstddef>

namespace qm::sound {

// The sound on the wire: Opus at 48 kHz stereo, one self-contained packet per 20 ms.
inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kPacketFrames = 960;
inline constexpr std::size_t kPacketSamples = kPacketFrames * kChannels;
inline constexpr std::size_t kMaxPacketBytes = 1500;

// One stereo frame of 32-bit float samples, nominally in -1 ... 1.
struct Frame {
  float left = 0;
  float right = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace qm::sound
