/*
 * Compares two pictures byte by byte, one strip at a time.
 */
#include "agent/capture/changes.hpp"

#include <algorithm>
#include <cstring>

namespace qm::capture {

std::uint32_t strip_height(std::uint32_t height) {
  // For 1800 rows this gives 75, rounded up to 80: 23 strips, the last 40 rows tall.
  std::uint32_t h = height / 24 + (height % 24 != 0);
  return (h + 15) / 16 * 16;
}

std::vector<StripRange> changes(const Picture& picture, const Picture* previous) {
  std::vector<StripRange> out;
  if (picture.height == 0) return out;
  // Both buffers are read at the same offsets below, so a picture of another size can't be
  // compared.
  if (previous && (previous->width != picture.width || previous->height != picture.height))
    previous = nullptr;
  const std::uint32_t step = strip_height(picture.height);
  const std::size_t row = std::size_t{picture.width} * 3;
  for (std::uint32_t y = 0; y < picture.height; y += step) {
    std::uint32_t rows = std::min(step, picture.height - y);
    std::size_t from = y * row;
    std::size_t length = rows * row;
    if (!previous ||
        std::memcmp(picture.pixels.data() + from, previous->pixels.data() + from, length) != 0)
      out.push_back({y, rows});
  }
  return out;
}

}  // namespace qm::capture
