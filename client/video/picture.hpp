#pragma once

#include <cstdint>

#include "protocol/bytes.hpp"

namespace qm::video {

// The byte order of decoded pixels. The window's textures take R, G, B, A as they are; B, G,
// R, A is what the rest of the program reads.
enum class PixelOrder { Bgra, Rgba };

// A decoded picture: width × height pixels of B, G, R, A (or R, G, B, A when that order was
// asked for), rows packed without padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes bgra;
};

}  // namespace qm::video
