/*
 * Checks playback in two layers: `Queue` alone, by adding numbered frames and reading what `fill`
 * writes, and `Player`, by giving it Opus packets over a fake output and looking at its queue. The
 * queue starts once it holds its target, raises the target when it runs dry and drops old frames
 * when it holds too much. The player tests keep a shared handle to the fake output, since the
 * output itself moves into the player. The last test uses the real output with an unreachable
 * server.
 */
#include "client/sound/player.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "client/sound/packer.hpp"
#include "tools/sound_out/fake_output.hpp"

namespace qm::sound {
namespace {

using fake::FakeOutput;

// Numbers the frames from `start`, with the right channel negated, so that a lost, repeated or
// swapped sample shows in the values. Floats hold these whole numbers exactly.
std::vector<Frame> frames(std::size_t count, float start = 0) {
  std::vector<Frame> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({start + i, -(start + i)});
  return out;
}

TEST(SoundQueue, WaitsForTargetThenPlaysUntilDry) {
  Queue queue(48000);
  // 60 ms at 48 kHz: 48000 * 0.06 = 2880 frames.
  EXPECT_EQ(queue.target(), 2880u);
  queue.add(frames(2879, 1));
  auto out = std::vector<float>(2 * 256, 0.0f);
  queue.fill(out, 2);
  EXPECT_FALSE(queue.playing());
  EXPECT_THAT(out, ::testing::Each(0.0f));
  EXPECT_EQ(queue.size(), 2879u);

  queue.add(frames(1, 2880));
  queue.fill(out, 2);
  EXPECT_TRUE(queue.playing());
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(out[2 * i], 1.0f + i);
    ASSERT_EQ(out[2 * i + 1], -(1.0f + i));
  }
  // Drain the rest; the queue keeps playing while frames remain, even below the target.
  std::vector<float> rest(2 * (2880 - 256), 0.0f);
  queue.fill(rest, 2);
  EXPECT_TRUE(queue.playing());
  // The last frame is played but nothing was missing, so this is not yet an underrun. That takes a
  // `fill` that asks for more than the queue holds, and so the target stays at 2880.
  EXPECT_EQ(rest.back(), -2880.0f);
  EXPECT_EQ(queue.target(), 2880u);
}

TEST(SoundQueue, UnderrunsRaiseTheTargetUpTo300ms) {
  Queue queue(48000);
  std::vector<std::size_t> targets;
  for (int i = 0; i < 14; ++i) {
    // The underrun left the queue empty and stopped, so it takes a full target, at its new size,
    // to start it again.
    queue.add(frames(queue.target()));
    // Ten frames more than the queue holds force the underrun. The buffer starts at 1.0, so a zero
    // at the end shows that `fill` wrote the silence itself.
    std::vector<float> out(2 * (queue.target() + 10), 1.0f);
    queue.fill(out, 2);  // plays everything, then runs dry
    EXPECT_FALSE(queue.playing());
    EXPECT_EQ(out.back(), 0.0f);  // silence after the underrun
    targets.push_back(queue.target());
  }
  // Each underrun adds 20 ms, or 960 frames: 2880 + 960 = 3840 after the first, and 2880 + 12 *
  // 960 = 14400 after the twelfth, where it stops growing.
  EXPECT_EQ(targets[0], 3840u);
  EXPECT_EQ(targets[1], 4800u);
  EXPECT_EQ(targets[11], 14400u);
  EXPECT_EQ(targets[13], 14400u);
}

TEST(SoundQueue, ShedsLatencyKeepingTheNewestFrames) {
  Queue queue(48000);
  queue.add(frames(2880 + 7200));  // exactly target + 150 ms: kept
  EXPECT_EQ(queue.size(), 10080u);
  queue.add(frames(1, 10080));  // one more: cut to the target
  ASSERT_EQ(queue.size(), 2880u);
  std::vector<float> out(2 * 2880, 0.0f);
  queue.fill(out, 2);
  // The values run from 0 to 10080, which is 10081 frames. Keeping the newest 2880 makes 7201 the
  // first one left.
  EXPECT_EQ(out[0], 10081.0f - 2880);
  EXPECT_EQ(out[2 * 2879], 10080.0f);
}

TEST(SoundQueue, MapsStereoOntoTheDeviceChannels) {
  struct Case {
    unsigned channels;
    std::vector<float> expected;
  };
  // Mono gets the mean, (0.75 + 0.25) / 2 = 0.5. With six channels the first two carry the sound
  // and the others get silence.
  for (const Case& c :
       {Case{1, {0.5f}}, Case{2, {0.75f, 0.25f}}, Case{6, {0.75f, 0.25f, 0, 0, 0, 0}}}) {
    Queue queue(1000);  // target 60 frames
    queue.add(std::vector<Frame>(60, Frame{0.75f, 0.25f}));
    // One frame and a partial one: only whole device frames are written.
    std::vector<float> out(c.channels + c.channels / 2, 9.0f);
    queue.fill(out, c.channels);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + c.channels), c.expected)
        << c.channels << " channels";
    for (std::size_t i = c.channels; i < out.size(); ++i) EXPECT_EQ(out[i], 9.0f);
    EXPECT_EQ(queue.size(), 59u);
  }
}

// 20 ms of a 440 Hz tone per packet.
std::vector<Bytes> tone_packets(int count) {
  auto packer = Packer::create();
  EXPECT_TRUE(packer);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; packets.size() < static_cast<std::size_t>(count); ++i) {
    const float v = 0.4f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / kRate);
    // `push` gives a packet only on the last of its 960 frames. `i` keeps counting, so the sine
    // runs on across packets.
    if (auto p = packer->push(v, v)) packets.push_back(std::move(*p));
  }
  return packets;
}

TEST(SoundPlayer, ResamplesToTheDeviceRate) {
  struct Case {
    unsigned rate;
    std::size_t low, high;
  };
  const auto packets = tone_packets(3);
  // A packet holds 960 frames at 48 kHz, which makes 960 * 44100 / 48000 = 882 at 44.1 kHz and
  // 1920 at 96 kHz. One frame either way is allowed for the resampler's rounding.
  for (Case c : {Case{48000, 960, 960}, Case{44100, 881, 883}, Case{96000, 1919, 1921}}) {
    auto handle = std::make_shared<FakeOutput::Handle>();
    auto player = Player::start(std::make_unique<FakeOutput>(sound_out::Format{c.rate, 2}, handle));
    ASSERT_TRUE(player) << player.error().text();
    std::size_t before = 0;
    for (const Bytes& packet : packets) {
      ASSERT_TRUE(player->play(packet));
      const std::size_t added = player->queue().size() - before;
      EXPECT_GE(added, c.low) << c.rate;
      EXPECT_LE(added, c.high) << c.rate;
      before = player->queue().size();
    }
    // Checks the total as well, so that an error of one frame per packet cannot add up unseen.
    EXPECT_NEAR(static_cast<double>(before), 2880.0 * c.rate / 48000, 2) << c.rate;
  }
}

TEST(SoundPlayer, RefusedPacketChangesNothing) {
  auto handle = std::make_shared<FakeOutput::Handle>();
  auto player = Player::start(std::make_unique<FakeOutput>(sound_out::Format{48000, 2}, handle));
  ASSERT_TRUE(player);
  // A code-47 table of contents byte with a frame count that overruns the packet.
  const Bytes bad = {0xff, 0xff, 0xff};
  auto played = player->play(bad);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), std::string(opus_strerror(OPUS_INVALID_PACKET)));
  EXPECT_EQ(player->queue().size(), 0u);
}

TEST(SoundPlayer, StreamErrorMarksThePlayerBroken) {
  auto handle = std::make_shared<FakeOutput::Handle>();
  auto player = Player::start(std::make_unique<FakeOutput>(sound_out::Format{48000, 2}, handle));
  ASSERT_TRUE(player);
  EXPECT_FALSE(player->broken());
  ::testing::internal::CaptureStderr();
  handle->on_error(Error("device unplugged"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "sound: device unplugged\n");
  EXPECT_TRUE(player->broken());
}

TEST(SoundPlayer, StartPassesOnTheDeviceError) {
  auto handle = std::make_shared<FakeOutput::Handle>();
  // Has to be set before `start`, which is the call that reports it.
  handle->fail_start = Error("stream refused");
  auto player = Player::start(std::make_unique<FakeOutput>(sound_out::Format{48000, 2}, handle));
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().text(), "stream refused");
}

TEST(SoundPlayer, NoServerMeansNoSpeakers) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied because `setenv` may invalidate the text `getenv` points to. After that `old` serves
  // only to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quillmere/native", 1);
  auto player = Player::start();
  // The variable is restored before the assertions, because a failed `ASSERT` leaves the test at
  // once and later tests in the process would inherit the bad address.
  if (old)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().message(), "no speakers");
}

}  // namespace
}  // namespace qm::sound
