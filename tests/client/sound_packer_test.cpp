/*
 * Feeds stereo frames to a `Packer` one at a time and checks when a packet comes out, when silence
 * stops the packets, and whether they decode back to the sound that went in. The tests share
 * `push_packet`, which pushes exactly one packet's worth, so a call has to begin on a packet
 * boundary; otherwise a packet would come early and fail the check. Each test makes its own
 * packer, because the count of silent packets carries over between calls.
 */
#include "client/sound/packer.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace qm::sound {
namespace {

// Pushes one 20 ms packet's worth of frames, `make(i)` giving frame i; gives what the last
// push gave and checks that none of the others gave anything.
template <class Make>
std::optional<Bytes> push_packet(Packer& packer, Make make) {
  for (std::size_t i = 0; i + 1 < kPacketFrames; ++i) {
    auto early = packer.push(make(i));
    // `EXPECT` rather than `ASSERT`, since a fatal assertion returns void and this function
    // returns a value.
    EXPECT_FALSE(early.has_value()) << "packet before 960 frames, at frame " << i;
  }
  return packer.push(make(kPacketFrames - 1));
}

Frame silence(std::size_t) {
  return {};
}

Frame tone(std::size_t i) {
  const float v = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / kRate);
  return {v, -v};
}

TEST(SoundPacker, GivesOnePacketPer960Frames) {
  auto packer = Packer::create();
  ASSERT_TRUE(packer) << packer.error().text();
  for (int round = 0; round < 3; ++round) {
    auto packet = push_packet(*packer, tone);
    ASSERT_TRUE(packet.has_value());
    EXPECT_GT(packet->size(), 0u);
    EXPECT_LE(packet->size(), kMaxPacketBytes);
  }
}

TEST(SoundPacker, SendsTenSilentPacketsThenGoesQuietUntilSoundReturns) {
  auto packer = Packer::create();
  ASSERT_TRUE(packer);
  for (int round = 0; round < 2; ++round) {  // the count restarts after sound
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(push_packet(*packer, silence)) << "silent " << i;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(push_packet(*packer, silence)) << "quiet " << i;
    // A single sample of 0.01 in one channel is enough to make the whole packet count as sound.
    auto one_sample = [](std::size_t i) { return Frame{i == 500 ? 0.01f : 0.0f, 0}; };
    EXPECT_TRUE(push_packet(*packer, one_sample));
  }
}

TEST(SoundPacker, SilenceThresholdIsStrict) {
  // The limit is a magnitude of 0.00001: a sample right at it counts as sound, 0.0000099 does not,
  // and NaN counts as sound.
  struct Case {
    float sample;
    bool sent;
  };
  // After ten silent packets, only a packet with sound is sent.
  for (Case c : {Case{0.00001f, true}, Case{-0.00001f, true}, Case{0.0000099f, false},
                 Case{std::nanf(""), true}}) {
    auto packer = Packer::create();
    ASSERT_TRUE(packer);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(push_packet(*packer, silence));
    auto one = [&](std::size_t i) { return Frame{0, i == 7 ? c.sample : 0.0f}; };
    EXPECT_EQ(push_packet(*packer, one).has_value(), c.sent) << c.sample;
  }
}

TEST(SoundPacker, PacketsDecodeBackToTheTone) {
  auto packer = Packer::create();
  ASSERT_TRUE(packer);
  int status = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, kChannels, &status);
  ASSERT_EQ(status, OPUS_OK);
  std::vector<float> in, out;
  std::size_t frame = 0;
  for (int p = 0; p < 25; ++p) {
    auto packet = push_packet(*packer, [&](std::size_t) {
      // `frame` runs on across packets, unlike the index passed in, which restarts at 0. A restart
      // would break the sine at each boundary, since 20 ms holds 8.8 cycles.
      Frame f = tone(frame++);
      in.push_back(f.left);
      return f;
    });
    ASSERT_TRUE(packet);
    std::vector<float> pcm(kPacketSamples);
    const int n =
        opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()),
                          pcm.data(), static_cast<int>(kPacketFrames), 0);
    ASSERT_EQ(n, static_cast<int>(kPacketFrames));
    for (int i = 0; i < n; ++i) {
      out.push_back(pcm[2 * i]);
      EXPECT_NEAR(pcm[2 * i], -pcm[2 * i + 1], 0.05f);
    }
  }
  opus_decoder_destroy(decoder);
  // Opus delays the sound a little; find the delay and compare the steady part.
  double best = 1e9;
  for (std::size_t lag = 0; lag < 960; ++lag) {
    double err = 0;
    // The index stays in range: 25 packets give 24000 samples, and the largest index is 19199 +
    // 959 = 20158.
    for (std::size_t i = 4800; i < 19200; ++i) err += std::fabs(out[i + lag] - in[i]);
    best = std::min(best, err / 14400);
  }
  EXPECT_LT(best, 0.02);
}

}  // namespace
}  // namespace qm::sound
