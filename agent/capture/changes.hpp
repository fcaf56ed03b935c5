#pragma once

#include <cstdint>
#include <vector>

#include "agent/capture/picture.hpp"

namespace qm::capture {

// The rows [y, y + height) of one horizontal strip.
struct StripRange {
  std::uint32_t y = 0;
  std::uint32_t height = 0;

  bool operator==(const StripRange&) const = default;
};

// The strip height for a picture `height` rows tall: height / 24 rounded up, then up to a
// multiple of 16, so there are at most 24 strips and their edges fall on 16-row lines.
std::uint32_t strip_height(std::uint32_t height);

// The strips of `picture` that differ from `previous`, top to bottom; every strip when there
// is no previous picture of the same size.
std::vector<StripRange> changes(const Picture& picture, const Picture* previous);

}  // namespace qm::capture
