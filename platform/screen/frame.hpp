#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/screen/pixel_format.hpp"
#include "protocol/bytes.hpp"

namespace qm::screen {

// When the grab that made a picture asked the server for its pixels and when it had them;
// both zero for pictures that were never grabbed (the demo's).
struct GrabTimes {
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point ended{};
};

// One captured screen picture: 4 bytes a pixel (red, green, blue, alpha, unless `format`
// says the X server's own blue, green, red, unused), rows top to bottom without padding.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
  // The rows [first, end) that may differ from the frame delivered before this one, sorted
  // and apart; nothing when unknown (any row may differ).
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> changed;
  GrabTimes grabbed;
  PixelFormat format = PixelFormat::Rgba;  // Rgba or Bgrx
};

using RowRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Adds `more` to `rows`, keeping them sorted and merged. Nothing stays nothing (unknown).
void add_rows(std::optional<RowRanges>& rows, const std::optional<RowRanges>& more);
void add_rows(RowRanges& rows, std::uint32_t first, std::uint32_t end);

// A fixed number of reusable pixel buffers shared by a recorder (which fills them) and the
// reader of its frames (which gives them back). Buffers keep their capacity, so a steady
// stream of same-sized frames allocates nothing.
class FramePool {
 public:
  explicit FramePool(std::size_t count);

  // A free buffer, or nothing when every buffer is out.
  std::optional<Bytes> take();
  // Gives a buffer back. Buffers beyond the pool's count are dropped.
  void recycle(Bytes buffer);

  std::size_t count() const { return count_; }

 private:
  std::size_t count_;
  std::mutex mutex_;
  std::vector<Bytes> free_;
  std::size_t out_ = 0;
};

}  // namespace qm::screen
