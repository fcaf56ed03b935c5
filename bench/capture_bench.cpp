// Capture, change detection, strip encoding and scaling at 1920 × 1080.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "agent/capture/changes.hpp"
#include "agent/capture/encode.hpp"
#include "agent/capture/source.hpp"
#include "platform/screen/pixels.hpp"
#include "tools/x_server.hpp"

namespace qm::capture {
namespace {

constexpr std::uint32_t W = 1920, H = 1080;

// Something like a desktop: flat areas with noisy detail, so JPEG has real work.
Picture desktop() {
  Picture p{W, H, Bytes(std::size_t{W} * H * 3)};
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* px = &p.pixels[(std::size_t{y} * W + x) * 3];
      bool text = (y / 20) % 3 == 0 && x > 200 && x < 1600;
      std::uint8_t v = text ? static_cast<std::uint8_t>(rng() & 0xff) : 40;
      px[0] = v;
      px[1] = static_cast<std::uint8_t>(60 + x / 16);
      px[2] = static_cast<std::uint8_t>(90 + y / 16);
    }
  }
  return p;
}

// A copy with `strips` strips of 48 rows changed (spread down the picture).
Picture changed(const Picture& base, int strips) {
  Picture p = base;
  for (int i = 0; i < strips; ++i) {
    std::uint32_t row = static_cast<std::uint32_t>(i) * (H / std::max(strips, 1)) + 5;
    p.pixels[(std::size_t{row} * W + 100) * 3] ^= 0xff;
  }
  return p;
}

void BM_ChangesIdentical(benchmark::State& state) {
  Picture a = desktop(), b = a;
  for (auto _ : state) benchmark::DoNotOptimize(changes(a, &b));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.pixels.size()));
}
BENCHMARK(BM_ChangesIdentical);

void BM_PlainMemcmp(benchmark::State& state) {
  Picture a = desktop(), b = a;
  for (auto _ : state)
    benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.pixels.size()));
}
BENCHMARK(BM_PlainMemcmp);

// Change detection and encoding of a frame with `range(0)` changed strips (23 is all of them).
void BM_ChangesAndEncode(benchmark::State& state) {
  Picture before = desktop();
  Picture after = changed(before, static_cast<int>(state.range(0)));
  StripEncoder encoder;
  Encoded out;
  std::size_t strips = 0;
  for (auto _ : state) {
    auto ranges = state.range(0) >= 23 ? changes(after, nullptr) : changes(after, &before);
    strips = ranges.size();
    if (!encoder.encode(after, ranges, 85, out)) state.SkipWithError("encoding failed");
  }
  state.counters["strips"] = static_cast<double>(strips);
  state.counters["Mpix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(strips) *
                             strip_height(H) * W / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangesAndEncode)->Arg(3)->Arg(23)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with fresh threads for every frame (the one-off form).
void BM_ChangesAndEncodeFreshThreads(benchmark::State& state) {
  Picture before = desktop();
  Picture after = changed(before, static_cast<int>(state.range(0)));
  std::size_t strips = 0;
  for (auto _ : state) {
    auto ranges = state.range(0) >= 23 ? changes(after, nullptr) : changes(after, &before);
    strips = ranges.size();
    if (!encode(after, ranges, 85)) state.SkipWithError("encoding failed");
  }
  state.counters["strips"] = static_cast<double>(strips);
  state.counters["Mpix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(strips) *
                             strip_height(H) * W / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangesAndEncodeFreshThreads)
    ->Arg(3)
    ->Arg(23)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One TurboJPEG call on the whole picture, on one thread: what the strip threads are against.
void BM_WholePictureOneThread(benchmark::State& state) {
  Picture p = desktop();
  tjhandle h = tjInitCompress();
  unsigned long size = tjBufSize(W, H, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(size));
  for (auto _ : state) {
    unsigned long len = size;
    if (tjCompress2(h, p.pixels.data(), W, W * 3, H, TJPF_RGB, &buffer, &len, TJSAMP_420, 85,
                    TJFLAG_NOREALLOC) != 0)
      state.SkipWithError("encoding failed");
  }
  tjFree(buffer);
  tjDestroy(h);
  state.counters["Mpix/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * W * H / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholePictureOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// What one short-lived thread per strip costs beyond the encoding: starting and joining 23
// threads that do nothing. A fixed pool would save at most this much per frame.
void BM_StartAndJoin23Threads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    threads.reserve(23);
    for (int i = 0; i < 23; ++i) threads.emplace_back([] {});
  }
}
BENCHMARK(BM_StartAndJoin23Threads)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ScaleToHalf(benchmark::State& state) {
  Bytes rgba(std::size_t{W} * H * 4, 100);
  Bytes half(std::size_t{W / 2} * (H / 2) * 4);
  for (auto _ : state) {
    if (!screen::scale_rgba(rgba.data(), W, H, half.data(), W / 2, H / 2))
      state.SkipWithError("scaling failed");
    benchmark::DoNotOptimize(half.data());
  }
}
BENCHMARK(BM_ScaleToHalf)->Unit(benchmark::kMillisecond);

// Paint the screen of a private X server, wait for the frame and take its picture.
void BM_CaptureFrame(benchmark::State& state) {
  testing::XServer x(W, H);
  if (!x.ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  testing::XPainter painter;
  auto source = Source::screen(1000, std::nullopt);
  if (!source) {
    state.SkipWithError(source.error().text().c_str());
    return;
  }
  (void)source->update(std::chrono::seconds(5));
  std::uint32_t colour = 0;
  for (auto _ : state) {
    painter.fill(0, 0, W, H, colour += 0x010101);
    bool got = false;
    for (int i = 0; i < 100 && !got; ++i)
      got = source->update(std::chrono::milliseconds(50)).value_or(false);
    if (!got) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(source->picture(W));
  }
}
BENCHMARK(BM_CaptureFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::capture
