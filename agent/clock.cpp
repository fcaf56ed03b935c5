/*
 * Wraps the steady clock as a Clock; all callers share one instance, made on the first call.
 */
#include "agent/clock.hpp"

namespace qm::agent {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace qm::agent
