/*
 * Adapts how many frames and bits per second a session may send to what its link delivers. sent()
 * queues a frame with a snapshot of the delivery counters; arrived() compares that snapshot with
 * the counters now, which gives a round trip and a delivery rate. Those move window_ and rate_,
 * which has_room() checks before the next frame. Sequence numbers must reach sent() in ascending
 * order, because arrived() stops at the first one above the acknowledged number.
 */
#include "agent/pace/pace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::pace {
namespace {

using namespace std::chrono_literals;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t to_rate(double v) {
  std::uint32_t r;
  if (!(v > 0)) {
    r = 0;
  } else if (v >= 4294967295.0) {
    r = std::numeric_limits<std::uint32_t>::max();
  } else {
    r = static_cast<std::uint32_t>(v);
  }
  return std::max(r, Pace::min_rate);
}

// d × num / den to the nanosecond, saturating.
Duration scaled(Duration d, int num, int den) {
  // min_rtt_ starts at Duration::max(), which times 3 would overflow 64 bits.
  __int128 v = static_cast<__int128>(d.count()) * num / den;
  if (v > std::numeric_limits<Duration::rep>::max()) return Duration::max();
  return Duration(static_cast<Duration::rep>(v));
}

Duration saturating_add(Duration a, Duration b) {
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

}  // namespace

Pace::Pace(Clock clock) : clock_(std::move(clock)) {
  last_cut_ = clock_();
  delivered_at_ = last_cut_;
}

std::uint64_t Pace::allowance() const {
  // Comparing before adding keeps the initial Duration::max() from overflowing. At 8 Mbit/s a 20
  // ms minimum gives a 70 ms span, so 70,000 bytes.
  Duration span = min_rtt_ > 400ms ? Duration(450ms) : min_rtt_ + 50ms;
  return std::max<std::uint64_t>(to_u64(rate_ * 0.125 * seconds(span)), 16'000);
}

bool Pace::has_room() const {
  // An empty pipe always has room, so one frame larger than the allowance can't block sending for
  // good.
  return flying_.empty() || (flying_.size() < window_ && in_flight_ < allowance());
}

void Pace::sent(std::uint64_t seq, std::uint64_t bytes, TimePoint at) {
  // A frame sent into an empty pipe starts a new measuring interval.
  if (flying_.empty()) delivered_at_ = clock_();
  in_flight_ += bytes;
  flying_.push_back({at, delivered_, delivered_at_, seq, bytes, !flying_.empty()});
}

double Pace::p75() const {
  if (samples_.empty()) return 0;
  std::vector<double> sorted(samples_.begin(), samples_.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() * 3 / 4] * 8;
}

std::vector<Duration> Pace::arrived(std::uint64_t acked) {
  std::vector<Duration> trips;
  if (flying_.empty()) return trips;
  const bool busy = flying_.size() >= window_ || in_flight_ >= allowance();
  while (!flying_.empty() && flying_.front().seq <= acked) {
    const Flying frame = flying_.front();
    flying_.pop_front();
    const TimePoint now = clock_();

    in_flight_ -= frame.bytes;
    delivered_ += frame.bytes;
    delivered_at_ = now;
    // With a pipe that wasn't filled, the sample would show how little was sent rather than what
    // the link can carry.
    if (busy || frame.others_flying) {
      double span = std::max(seconds(now - frame.delivered_at), 0.001);
      samples_.push_back(static_cast<double>(delivered_ - frame.delivered) / span);
      if (samples_.size() > 10) samples_.pop_front();
    }

    const Duration rtt = std::max(Duration(now - frame.sent_at), Duration::zero());
    // The old minimum ages upward by 1/256 for every acknowledged frame.
    min_rtt_ = std::min(rtt, saturating_add(min_rtt_, min_rtt_ / 256));
    const double p = p75();
    const double r0 = rate_;
    const Duration one_and_half = scaled(min_rtt_, 3, 2);

    // With a 40 ms minimum, a round trip above 110 ms cuts and one below 90 ms may grow; between
    // them neither branch acts.
    if (rtt > saturating_add(one_and_half, 50ms)) {
      // Congestion: cut at most once a round trip, and never twice within 100 ms.
      if (now - last_cut_ > std::max(rtt, Duration(100ms))) {
        last_cut_ = now;
        window_ = std::max<std::uint64_t>(window_ * 3 / 4, min_window);
        double candidate = p > 0 ? 0.85 * p : 0.7 * r0;
        // At 8 Mbit/s, a p75 of 6 Mbit/s gives 5.1, while 12 would give 10.2 and is held to 6.8.
        rate_ = to_rate(std::clamp(candidate, 0.25 * r0, 0.85 * r0));
      }
    } else if (rtt < saturating_add(one_and_half, 30ms)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(min_rtt_).count();
      // An 80 ms minimum gives 80 / 16 + 1 = 6 frames; a 20 ms one gives 2, which can also shrink
      // the window.
      const std::uint64_t cap =
          std::clamp<std::uint64_t>(static_cast<std::uint64_t>(ms) / 16, 1, 11) + 1;
      window_ = std::min(cap, busy ? window_ + 1 : window_);
      if (p > 0.8 * r0) rate_ = std::min(rate_ + rate_ / 40, max_rate);
    }
    if (p > 0 && rtt > saturating_add(scaled(min_rtt_, 5, 4), 15ms) && r0 > 1.25 * p)
      rate_ = to_rate(1.25 * p);
    trips.push_back(rtt);
  }
  return trips;
}

}  // namespace qm::pace
