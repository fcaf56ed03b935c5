/*
 * Supplies the real clock for the demo and parses the text of its switch period.
 */
#include "agent/capture/demo_clock.hpp"

#include <limits>
#include <thread>

namespace qm::capture {
namespace {

class SystemDemoClock final : public DemoClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  unsigned __int128 unix_ms() override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count cast to unsigned would become a huge time.
    return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
  }
  void sleep_for(std::chrono::nanoseconds span) override {
    if (span > span.zero()) std::this_thread::sleep_for(span);
  }
};

}  // namespace

std::shared_ptr<DemoClock> system_demo_clock() {
  // One clock serves all callers; it holds no state.
  static const auto clock = std::make_shared<SystemDemoClock>();
  return clock;
}

std::optional<unsigned __int128> parse_demo_switch(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto most = std::numeric_limits<unsigned __int128>::max();
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value never wraps. With a limit of 255, 25 followed by 5
    // passes (250 / 10 = 25), but 25 followed by 6 fails (249 / 10 = 24).
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace qm::capture
