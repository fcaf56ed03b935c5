// The cost of one 20 ms Opus packet at both ends: the agent's packer and the viewer's
// player (decode, resampling to the device rate, queueing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "client/sound/packer.hpp"
#include "client/sound/player.hpp"
#include "tools/sound_out/fake_output.hpp"

namespace {

using namespace qm::sound;

// A 440 Hz sine at half of full scale, sample i taken at kRate. The callers give the second
// channel i + 7, so the two channels differ by a small phase shift and are not identical.
float tone(std::size_t i) {
  return 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / kRate);
}

void BM_SoundPackPacket(benchmark::State& state) {
  auto packer = Packer::create();
  if (!packer) return state.SkipWithError(packer.error().text().c_str());
  std::size_t i = 0;
  for (auto _ : state) {
    // One iteration pushes exactly kPacketFrames frames, a whole packet's worth, so the time per
    // iteration is the cost of one packet. The index i runs on between iterations, which keeps the
    // tone continuous.
    for (std::size_t f = 0; f < kPacketFrames; ++f, ++i) {
      auto packet = packer->push(tone(i), tone(i + 7));
      benchmark::DoNotOptimize(packet);
    }
  }
  state.SetLabel("per 20 ms packet");
}
BENCHMARK(BM_SoundPackPacket)->Unit(benchmark::kMicrosecond);

void BM_SoundPlayPacket(benchmark::State& state) {
  auto packer = Packer::create();
  if (!packer) return state.SkipWithError(packer.error().text().c_str());
  std::vector<qm::Bytes> packets;
  // Packed before the timed loop, so that only playing is measured. Not each push yields a packet,
  // so the loop counts packets and not frames: 50 of 20 ms are one second of sound, replayed in a
  // circle.
  for (std::size_t i = 0; packets.size() < 50; ++i)
    if (auto p = packer->push(tone(i), tone(i + 7))) packets.push_back(std::move(*p));
  const unsigned rate = static_cast<unsigned>(state.range(0));
  auto handle = std::make_shared<qm::fake::FakeOutput::Handle>();
  auto player =
      Player::start(std::make_unique<qm::fake::FakeOutput>(qm::sound_out::Format{rate, 2}, handle));
  if (!player) return state.SkipWithError(player.error().text().c_str());
  std::size_t i = 0;
  for (auto _ : state) {
    auto played = player->play(packets[i++ % packets.size()]);
    benchmark::DoNotOptimize(played);
  }
  state.SetLabel("per 20 ms packet, device at " + std::to_string(rate) + " Hz");
}
BENCHMARK(BM_SoundPlayPacket)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

}  // namespace
