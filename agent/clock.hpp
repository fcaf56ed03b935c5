#pragma once

#include <chrono>
#include <memory>

namespace qm::agent {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Where the agent reads the time for its limits, lockouts and stale people; tests put in a
// clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The monotonic clock of the system.
std::shared_ptr<const Clock> system_clock();

}  // namespace qm::agent
