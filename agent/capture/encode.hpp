#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/capture/changes.hpp"
#include "agent/capture/picture.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/result.hpp"

namespace qm::capture {

// The strips of one frame as JPEG: one record per strip and their bytes back to back.
struct Encoded {
  std::vector<Strip> strips;
  Bytes payload;
};

// Encodes strips of RGB pictures as independent baseline JPEG images, one thread per strip
// (at most 24 at a time). It keeps its compressors and output buffers from one frame to the
// next, so a frame loop that owns one allocates little per frame. Used by one thread.
class StripEncoder {
 public:
  StripEncoder();
  ~StripEncoder();
  StripEncoder(StripEncoder&&) noexcept;
  StripEncoder& operator=(StripEncoder&&) noexcept;

  // Encodes `strips` of `picture` in the given order at `quality` (1 to 100; 0 counts as 1).
  // The first strip that fails, in order, gives the result's error. `out`'s buffers are reused.
  Result<void> encode(const Picture& picture, std::span<const StripRange> strips,
                      std::uint8_t quality, Encoded& out);

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// One-off form of StripEncoder::encode.
Result<Encoded> encode(const Picture& picture, std::span<const StripRange> strips,
                       std::uint8_t quality);

// Most strips encoded at once.
inline constexpr std::size_t max_parallel_strips = 24;

}  // namespace qm::capture
