#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace qm::pace {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// Where a pacer reads the time; tests pass a clock of their own.
using Clock = std::function<TimePoint()>;

// One frame sent and not yet acknowledged.
struct Flying {
  TimePoint sent_at;
  std::uint64_t delivered = 0;  // the pacer's `delivered` when it was sent
  TimePoint delivered_at;       // the pacer's `delivered_at` when it was sent
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;
  bool others_flying = false;
};

// Paces one session's screen frames: keeps the frames in flight, measures each acknowledged
// frame's round trip and the delivery rate, and adapts the frame window (2..12) and the target
// bit rate (800 kbit/s..25 Mbit/s) from them. Owned by the frame loop; no locks, no I/O.
class Pace {
 public:
  static constexpr std::uint64_t min_window = 2;
  static constexpr std::uint64_t max_window = 12;
  static constexpr std::uint32_t min_rate = 800'000;
  static constexpr std::uint32_t max_rate = 25'000'000;

  explicit Pace(Clock clock = std::chrono::steady_clock::now);

  // Whether another frame may be sent now.
  bool has_room() const;
  // The bytes the link is allowed to hold: the target rate over the round trip plus 50 ms
  // (450 ms while no round trip is known or it is above 400 ms), at least 16,000.
  std::uint64_t allowance() const;

  // Records frame `seq` of `bytes` payload bytes, sent at `at`.
  void sent(std::uint64_t seq, std::uint64_t bytes, TimePoint at);
  // Takes every frame up to `acked` off the queue and adapts; the round trips of the frames
  // taken, oldest first.
  std::vector<Duration> arrived(std::uint64_t acked);

  std::uint64_t window() const { return window_; }
  std::uint32_t rate() const { return rate_; }
  Duration min_rtt() const { return min_rtt_; }
  std::uint64_t in_flight() const { return in_flight_; }
  const std::deque<Flying>& flying() const { return flying_; }

 private:
  double p75() const;

  Clock clock_;
  std::deque<Flying> flying_;
  std::deque<double> samples_;
  Duration min_rtt_ = Duration::max();
  TimePoint last_cut_;
  std::uint64_t delivered_ = 0;
  TimePoint delivered_at_;
  std::uint64_t window_ = 4;
  std::uint64_t in_flight_ = 0;
  std::uint32_t rate_ = 8'000'000;
};

}  // namespace qm::pace
