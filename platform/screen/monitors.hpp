#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/result.hpp"

namespace qm::screen {

// One monitor of the X screen, as RandR reports it. `id` names it for as long as the X server
// runs (the atom of its RandR name).
struct Monitor {
  std::uint32_t id = 0;
  bool primary = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The monitors in the server's order. Without RandR 1.5 the whole screen is one monitor
// (id 0, primary).
Result<std::vector<Monitor>> list_monitors();

// The friendly name of a monitor (its RandR name, such as "HDMI-1").
Result<std::string> monitor_name(std::uint32_t id);

}  // namespace qm::screen
