#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qm::capture {

// Time as a demo source sees it; tests put in a clock of their own.
class DemoClock {
 public:
  virtual ~DemoClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
  virtual unsigned __int128 unix_ms() = 0;
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;
};

std::shared_ptr<DemoClock> system_demo_clock();

struct DemoSettings {
  std::shared_ptr<DemoClock> clock = system_demo_clock();
  // Milliseconds between the two demo scenes; nothing shows the plain desktop.
  std::optional<unsigned __int128> switch_ms;
};

// The switch period of QUILLMERE_DEMO_SWITCH's text: decimal digits, optionally after "+",
// that fit 128 bits. Anything else, and 0 (no usable period), means no switching.
std::optional<unsigned __int128> parse_demo_switch(std::string_view text);

}  // namespace qm::capture
