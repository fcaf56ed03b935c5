#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/result.hpp"

namespace qm::capture {

// One display of this computer, in desktop coordinates.
struct Screen {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t id = 0;

  bool operator==(const Screen&) const = default;
};

// This computer's displays: the primary first, the others from left to right, then top to
// bottom.
Result<std::vector<Screen>> displays();

// Sorts displays (each with its primary flag) into the order `displays` gives.
std::vector<Screen> order_screens(std::vector<std::pair<Screen, bool>> listed);

// The two fixed displays a demo agent reports.
std::vector<Screen> demo_displays();

}  // namespace qm::capture
