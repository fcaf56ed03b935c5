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

// Encodes strips of RGB pictures as independent baseline JPEG images in parallel, on worker
// threads of its own (one for each strip of the largest frame so far, at most 24), started at
// the first strip and joined when the encoder goes. It keeps its workers, compressors and
// output buffers from one frame to the next: starting a thread per strip cost about as much as
// encoding a whole frame's strips. Used by one thread.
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
  class Workers;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unique_ptr<Workers> workers_;
};

// One-off form of StripEncoder::encode (its threads last for the call).
Result<Encoded> encode(const Picture& picture, std::span<const StripRange> strips,
                       std::uint8_t quality);

// Most strips encoded at once.
inline constexpr std::size_t max_parallel_strips = 24;

}  // namespace qm::capture
