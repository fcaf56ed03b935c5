#pragma once

#include <cstdint>

#include "platform/screen/frame.hpp"
#include "protocol/bytes.hpp"

namespace qm::capture {

// A captured frame: RGBA, 4 bytes a pixel, rows without padding.
using Frame = screen::Frame;

// What sources hand to change detection and the encoders: RGB, 3 bytes a pixel, rows without
// padding, exactly width × 3 × height bytes.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;

  bool operator==(const Picture&) const = default;
};

}  // namespace qm::capture
