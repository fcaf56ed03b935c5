#pragma once

#include <cstdint>

#include "protocol/bytes.hpp"

namespace qm::video {

// A decoded picture: width × height pixels of B, G, R, A, rows packed without padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes bgra;
};

}  // namespace qm::video
