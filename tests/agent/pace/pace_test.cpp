#include "agent/pace/pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace qm::pace {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  TimePoint now{};
  Clock clock() {
    return [this] { return now; };
  }
};

class PaceTest : public ::testing::Test {
 protected:
  // Sends frame `seq` now.
  void send(std::uint64_t seq, std::uint64_t bytes = 1000) { pace.sent(seq, bytes, time.now); }
  // Lets `rtt` pass and acknowledges up to `seq`.
  std::vector<Duration> ack_after(Duration rtt, std::uint64_t seq) {
    time.now += rtt;
    return pace.arrived(seq);
  }

  ManualClock time;
  Pace pace{time.clock()};
};

TEST_F(PaceTest, RoomByFramesAndBytes) {
  EXPECT_TRUE(pace.has_room());
  EXPECT_EQ(pace.allowance(), 450'000u);
  for (std::uint64_t i = 1; i <= 3; ++i) send(i);
  EXPECT_TRUE(pace.has_room());
  send(4);
  EXPECT_FALSE(pace.has_room());

  Pace big{time.clock()};
  big.sent(1, 450'000, time.now);
  EXPECT_FALSE(big.has_room());
  Pace under{time.clock()};
  under.sent(1, 449'999, time.now);
  EXPECT_TRUE(under.has_room());
}

TEST_F(PaceTest, AcknowledgementsTakeFramesUpToTheirNumber) {
  for (std::uint64_t i = 5; i <= 7; ++i) send(i, 100 * i);
  EXPECT_TRUE(ack_after(10ms, 4).empty());
  EXPECT_EQ(pace.flying().size(), 3u);
  EXPECT_EQ(pace.min_rtt(), Duration::max());

  auto trips = ack_after(10ms, 5);
  ASSERT_EQ(trips, std::vector<Duration>{20ms});
  EXPECT_EQ(pace.min_rtt(), 20ms);  // the first round trip, despite the aging of "nothing"
  EXPECT_EQ(pace.in_flight(), 1300u);

  trips = ack_after(5ms, 100);
  EXPECT_EQ(trips, (std::vector<Duration>{25ms, 25ms}));
  EXPECT_TRUE(pace.flying().empty());
  EXPECT_EQ(pace.in_flight(), 0u);
  EXPECT_TRUE(ack_after(1ms, 200).empty());
}

TEST_F(PaceTest, MinimumAgesUpwardByOne256th) {
  send(1);
  ack_after(256ms, 1);
  send(2);
  ack_after(300ms, 2);
  EXPECT_EQ(pace.min_rtt(), 257ms);
}

TEST_F(PaceTest, CutWithoutSamplesTakesThirtyPercent) {
  // Lone frames into an empty, idle pipe give no rate sample.
  send(1);
  ack_after(200ms, 1);
  EXPECT_EQ(pace.window(), 4u);
  send(2);
  auto trips = ack_after(500ms, 2);  // above 1.5 × 200 ms + 50 ms
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(pace.rate(), 5'600'000u);
  EXPECT_EQ(pace.window(), 3u);
}

TEST_F(PaceTest, AtMostOneCutPerRoundTrip) {
  send(1);
  ack_after(200ms, 1);
  time.now += 1s;
  // Frames 2..4 all late; only the first cuts.
  send(2);
  send(3);
  send(4);
  ack_after(500ms, 4);
  EXPECT_EQ(pace.window(), 3u);
  // 400 ms later, still late, but within the last round trip: no cut.
  send(5);
  ack_after(400ms, 5);
  EXPECT_EQ(pace.window(), 3u);
  // Later than one round trip after the cut, the next late frame cuts again.
  time.now += 100ms;
  send(6);
  ack_after(400ms, 6);
  EXPECT_EQ(pace.window(), 2u);
}

TEST_F(PaceTest, AtMostOneCutPer100ms) {
  send(1);
  ack_after(10ms, 1);
  time.now += 1s;
  send(2);
  ack_after(80ms, 2);  // late (above 1.5 × 10 ms + 50 ms): cut
  EXPECT_EQ(pace.rate(), 5'600'000u);
  send(3);
  ack_after(80ms, 3);  // 80 ms after the cut: too soon
  EXPECT_EQ(pace.rate(), 5'600'000u);
  time.now += 30ms;
  send(4);
  ack_after(80ms, 4);
  EXPECT_NEAR(pace.rate(), 3'920'000u, 1);
}

TEST_F(PaceTest, WindowCapFollowsMinimumRoundTrip) {
  // 10 ms round trips: cap ⌊10 / 16⌋ → 1, plus 1 = 2, even from the starting 4.
  std::uint64_t seq = 0;
  for (int i = 0; i < 20; ++i) {
    send(++seq);
    ack_after(10ms, seq);
  }
  EXPECT_EQ(pace.window(), 2u);

  // 200 ms round trips with a full window grow it to 12 and no further.
  ManualClock t2;
  Pace slow{t2.clock()};
  for (int turn = 0; turn < 40; ++turn) {
    std::uint64_t first = seq + 1;
    while (slow.has_room()) slow.sent(++seq, 1000, t2.now);
    EXPECT_GE(seq, first);
    t2.now += 200ms;
    slow.arrived(seq);
  }
  EXPECT_EQ(slow.window(), 12u);
}

TEST_F(PaceTest, AllowanceNeverBelowFloor) {
  // Cut the rate to its floor with late frames, then measure short round trips.
  std::uint64_t seq = 0;
  send(++seq);
  ack_after(1ms, seq);
  for (int i = 0; i < 40; ++i) {
    time.now += 1s;
    send(++seq);
    ack_after(300ms, seq);
  }
  EXPECT_EQ(pace.rate(), Pace::min_rate);
  for (int i = 0; i < 5; ++i) {
    send(++seq);
    ack_after(1ms, seq);
  }
  EXPECT_EQ(pace.allowance(), 16'000u);
}

// A link between the frame loop and the viewer: a one-way delay, a bandwidth that queues the
// bytes, and acknowledgements that may be lost (later ones cover them). The frame loop sends
// pictures scaled to the pacer's rate at up to 60 a second, as the agent does.
class Link {
 public:
  Link(ManualClock& time, Pace& pace) : time_(time), pace_(pace) {}

  double bytes_per_second = 1.25e6;
  Duration delay = 15ms;
  double loss = 0;

  struct Stats {
    std::uint32_t rate = 0;
    std::uint64_t window = 0;
    Duration worst_rtt{};
    std::size_t frames = 0;
    double bytes = 0;  // put on the link
  };

  // Runs the loop for `span`; figures of the last second.
  Stats run(Duration span) {
    Stats last;
    const TimePoint end = time_.now + span;
    const TimePoint last_second = end - 1s;
    while (time_.now < end) {
      time_.now += 1ms;
      std::uint64_t acked = 0;
      while (!acks_.empty() && acks_.front().first <= time_.now) {
        acked = std::max(acked, acks_.front().second);
        acks_.pop_front();
      }
      if (acked) {
        for (Duration rtt : pace_.arrived(acked)) {
          if (time_.now >= last_second) last.worst_rtt = std::max(last.worst_rtt, rtt);
        }
      }
      if (time_.now < next_turn_) continue;
      next_turn_ = time_.now + 16ms;
      if (!pace_.has_room()) continue;
      const std::uint64_t bytes = std::max<std::uint64_t>(pace_.rate() / 8 / 60, 1000);
      pace_.sent(++seq_, bytes, time_.now);
      const TimePoint start = std::max(time_.now, link_free_);
      link_free_ = start + Duration(static_cast<Duration::rep>(bytes / bytes_per_second * 1e9));
      if (draw() >= loss) acks_.push_back({link_free_ + 2 * delay, seq_});
      if (time_.now >= last_second) {
        ++last.frames;
        last.bytes += static_cast<double>(bytes);
      }
    }
    last.rate = pace_.rate();
    last.window = pace_.window();
    return last;
  }

 private:
  double draw() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }

  ManualClock& time_;
  Pace& pace_;
  std::deque<std::pair<TimePoint, std::uint64_t>> acks_;
  TimePoint link_free_{};
  TimePoint next_turn_{};
  std::uint64_t seq_ = 0;
  std::uint64_t state_ = 42;
};

TEST(PaceLink, SettlesOnTheLinkAndRecoversAfterADrop) {
  for (double loss : {0.0, 0.1}) {
    SCOPED_TRACE(loss);
    ManualClock time;
    Pace pace{time.clock()};
    Link link(time, pace);
    link.loss = loss;

    // The target rate settles a little above a 10 Mbit/s link; the window then holds the
    // frames back, so the link stays busy and the round trips stay bounded.
    auto fast = link.run(20s);
    EXPECT_GE(fast.rate, 10'000'000u);
    EXPECT_LE(fast.rate, 15'000'000u);
    EXPECT_GE(fast.bytes, 0.8 * link.bytes_per_second);
    EXPECT_LT(fast.worst_rtt, 400ms);
    auto later = link.run(3s);
    EXPECT_NEAR(later.rate, fast.rate, fast.rate / 20.0);
    EXPECT_NEAR(static_cast<double>(later.window), static_cast<double>(fast.window), 1);

    // The link falls to 2 Mbit/s: the rate and the window are cut and settle again.
    link.bytes_per_second = 0.25e6;
    auto slow = link.run(15s);
    EXPECT_GE(slow.rate, 2'000'000u);
    EXPECT_LE(slow.rate, 3'000'000u);
    EXPECT_GE(slow.bytes, 0.8 * link.bytes_per_second);
    EXPECT_LT(slow.worst_rtt, 400ms);

    // And they come back when the link does.
    link.bytes_per_second = 1.25e6;
    auto back = link.run(10s);
    EXPECT_GE(back.rate, 10'000'000u);
    EXPECT_GE(back.bytes, 0.8 * link.bytes_per_second);
    EXPECT_LT(back.worst_rtt, 400ms);
  }
}

TEST(PaceLink, RateStaysWithinBounds) {
  ManualClock time;
  Pace pace{time.clock()};
  Link link(time, pace);
  link.bytes_per_second = 50e6;  // far above the top rate, with frames overlapping in flight
  link.delay = 50ms;
  EXPECT_EQ(link.run(30s).rate, Pace::max_rate);
  link.bytes_per_second = 20e3;  // far below the bottom rate
  link.delay = 100ms;
  auto slow = link.run(30s);
  EXPECT_EQ(slow.rate, Pace::min_rate);
  EXPECT_GE(pace.allowance(), 16'000u);
}

}  // namespace
}  // namespace qm::pace
