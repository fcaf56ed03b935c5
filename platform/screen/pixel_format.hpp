#pragma once

#include <cstddef>

namespace qm::screen {

// How a picture's bytes hold a pixel: 3 bytes red first; 4 bytes red first with alpha (255,
// or not looked at); or the X server's own 4 bytes, blue first and the last one unused.
enum class PixelFormat { Rgb, Rgba, Bgrx };

constexpr std::size_t bytes_per_pixel(PixelFormat format) {
  return format == PixelFormat::Rgb ? 3 : 4;
}

}  // namespace qm::screen
