/*
 * Follows sound from its source, a demo tone or the computer's own playback, through Opus packets
 * and a bounded queue to Hearing::take. The tests decode the packets and measure the strength of
 * single frequencies, because a lossy codec doesn't give back the exact samples. Packets must go
 * through one Decoder in the order taken, as Opus carries state from one packet to the next. A
 * source that can't start must show up as an error or a later problem, without holding up the
 * caller.
 */
#include "agent/hear/hearing.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <thread>

#include <unistd.h>

#include "tools/private_services.hpp"

namespace qm::hear {
namespace {

using namespace std::chrono_literals;

// Decodes packets back to interleaved stereo samples.
class Decoder {
 public:
  Decoder() {
    int error = 0;
    decoder_ = opus_decoder_create(48000, 2, &error);
  }
  ~Decoder() { opus_decoder_destroy(decoder_); }
  std::vector<float> decode(const Bytes& packet) {
    // 5760 frames are 120 ms at 48 kHz, the longest an Opus packet can be, so any valid packet
    // fits.
    std::vector<float> pcm(5760 * 2);
    int frames = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                                   pcm.data(), 5760, 0);
    // The decoder counts frames per channel, so 960 frames become 1920 floats. An error is
    // negative and gives an empty result.
    pcm.resize(frames > 0 ? static_cast<std::size_t>(frames) * 2 : 0);
    return pcm;
  }

 private:
  OpusDecoder* decoder_ = nullptr;
};

// The amplitude of one frequency in the left channel (Goertzel).
double amplitude(const std::vector<float>& stereo, double hz) {
  // Needs at least one frame: with none, the final division is 0 / 0 and the result is NaN.
  std::size_t n = stereo.size() / 2;
  double k = 2 * std::cos(2 * M_PI * hz / 48000), s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = stereo[2 * i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Rounding can push the power slightly below zero, which the max keeps out of the square root.
  // Scaling by 2 / n makes a sine of peak 0.2 read as 0.2.
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / static_cast<double>(n);
}

// Takes packets for a while, decoding them, until `enough` says so.
template <class Enough>
std::vector<float> listen(Hearing& hearing, Decoder& decoder, Enough enough,
                          std::chrono::seconds limit = 30s) {
  // Returns what was gathered even when the time runs out, so callers must check the result
  // themselves. The predicate sees everything decoded so far, not just the latest batch.
  std::vector<float> pcm;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Bytes& packet : hearing.take()) {
      auto samples = decoder.decode(packet);
      pcm.insert(pcm.end(), samples.begin(), samples.end());
    }
    if (enough(pcm)) break;
    std::this_thread::sleep_for(20ms);
  }
  return pcm;
}

TEST(PacketQueue, DropsWhenFullAndAfterClosing) {
  // A full queue refuses the newcomer and doesn't push out its oldest packet: 0 to 49 go in, 50 to
  // 59 are refused.
  PacketQueue queue(kQueuedPackets);
  for (std::uint8_t i = 0; i < 60; ++i) {
    EXPECT_EQ(queue.put(Bytes{i}), i < 50 ? PacketQueue::Put::Queued : PacketQueue::Put::Full);
  }
  auto taken = queue.take_all();
  ASSERT_EQ(taken.size(), 50u);
  EXPECT_EQ(taken.front(), Bytes{0});  // the older ones are kept
  EXPECT_EQ(taken.back(), Bytes{49});
  EXPECT_TRUE(queue.take_all().empty());
  queue.close();
  // The queue is empty by now, so the refusal comes from closing and not from lack of room.
  EXPECT_EQ(queue.put(Bytes{1}), PacketQueue::Put::Closed);
}

TEST(Hearing, DemoToneIs440HzAtAFifth) {
  auto hearing = Hearing::demo();
  ASSERT_TRUE(hearing) << hearing.error().text();
  Decoder decoder;
  // 48000 floats are 24000 stereo frames, half a second of sound.
  auto pcm = listen(*hearing, decoder, [](const auto& p) { return p.size() >= 2 * 48000 / 2; });
  ASSERT_GE(pcm.size(), 2u * 48000 / 2);
  // Past the codec's start-up, the tone stands out.
  std::vector<float> steady(pcm.begin() + 2 * 4800, pcm.end());
  EXPECT_NEAR(amplitude(steady, 440), 0.2, 0.03);
  EXPECT_LT(amplitude(steady, 1000), 0.01);
  EXPECT_FALSE(hearing->problem());
  // Dropping ends the tone thread (the destructor joins it).
}

TEST(Hearing, CapturesWhatThisComputerPlays) {
  // Declared before the hearing, so that the sound server outlives it.
  qm::testing::PrivateSound sound;
  ASSERT_TRUE(sound.ready()) << "can't start a sound server";
  // Capture starts before the player does, so the beginning of the tone isn't what decides the
  // test.
  auto hearing = Hearing::start();
  ASSERT_TRUE(hearing) << hearing.error().text();

  // A 1 kHz tone at half scale, three seconds long, played into the default sink.
  std::string wav = ::testing::TempDir() + "/qm_tone." + std::to_string(getpid()) + ".wav";
  {
    const std::uint32_t frames = 3 * 48000;
    // The surrounding block closes and flushes the file before the player opens it.
    std::ofstream out(wav, std::ios::binary);
    // WAV fields are little-endian and these helpers write the machine's own byte order, so the
    // test relies on a little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus 4 bytes
    // for each stereo frame.
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
      auto v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0));
      u16(static_cast<std::uint16_t>(v));
      u16(static_cast<std::uint16_t>(v));
    }
  }
  // The player blocks until the tone has ended, so it gets a thread of its own while the test
  // listens.
  std::thread player([&] { (void)std::system(("paplay " + wav).c_str()); });

  Decoder decoder;
  auto heard_tone = [](const std::vector<float>& pcm) {
    // Any 100 ms stretch where the tone is plain.
    for (std::size_t at = 0; at + 2 * 4800 <= pcm.size(); at += 2 * 4800) {
      std::vector<float> piece(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                               pcm.begin() + static_cast<std::ptrdiff_t>(at + 2 * 4800));
      // The tone is played at 0.5, so 0.3 leaves room for loss on the way. The 440 Hz limit rules
      // out the demo tone.
      if (amplitude(piece, 1000) > 0.3 && amplitude(piece, 440) < 0.05) return true;
    }
    return false;
  };
  auto pcm = listen(*hearing, decoder, heard_tone);
  // The file may be removed only once the player has finished with it.
  player.join();
  std::remove(wav.c_str());
  EXPECT_TRUE(heard_tone(pcm)) << "heard " << pcm.size() / 2 << " frames";
  EXPECT_FALSE(hearing->problem());
}

TEST(Hearing, WithoutASoundServerItSaysSoSoon) {
  qm::testing::ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/qm-no-sound");
  auto started = std::chrono::steady_clock::now();
  auto hearing = Hearing::start();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "start must not wait";
  // Both outcomes are allowed: start may fail at once, or succeed and report the same message
  // later through problem().
  if (!hearing) {
    EXPECT_EQ(hearing.error().message(), "sound didn't start");
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!hearing->problem() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(hearing->problem());
  EXPECT_EQ(hearing->problem()->message(), "sound didn't start");
  EXPECT_TRUE(hearing->take().empty());
}

}  // namespace
}  // namespace qm::hear
