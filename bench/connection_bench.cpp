// The viewer's decoding of a full 1920 × 1080 frame of JPEG strips (one thread per strip),
// beside a single-threaded TurboJPEG decode of the same picture as one JPEG and of the
// same strips one after another.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "client/connection/frames.hpp"
#include "tools/jpeg_strips.hpp"

namespace {

using qm::Bytes;

// Every picture, strip and output buffer below is sized from these numbers, so the three decoders
// work on the same number of pixels and their figures can be compared.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kBand = 64;

// Screen-like content: gradients, a wave and rows of "text".
const Bytes& picture() {
  // Built once, on the first call. Each benchmark gets here before it starts its clock, so drawing
  // the picture isn't part of any figure.
  static const Bytes rgb = [] {
    Bytes out(std::size_t{kWidth} * kHeight * 3);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // Rows follow one another without padding, three bytes a pixel: x = 2, y = 1 starts at
        // byte (1920 + 2) * 3 = 5766.
        std::uint8_t* p = &out[(std::size_t{y} * kWidth + x) * 3];
        // The ramps stop at 254, since the division rounds down: 1919 * 255 / 1920 gives 254.
        p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
        p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
        // The wave stays between 28 and 228, so the cast to a byte can't overflow.
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) / 40.0));
        // Of every 35 rows the first 7 carry "text", and there 6 of every 9 pixels are dark (x = 3
        // to 8, then 12 to 17), which gives sharp edges among the smooth gradients.
        if ((y / 7) % 5 == 0 && (x / 3) % 3 != 0) p[0] = p[1] = p[2] = 20;
      }
    }
    return out;
  }();
  return rgb;
}

const qm::tools::JpegFrame& frame() {
  // Encoded once and kept until the program ends, so both strip benchmarks decode the same bytes
  // and views into the payload stay valid.
  static const qm::tools::JpegFrame f = qm::tools::jpeg_frame(picture(), kWidth, kHeight, kBand);
  return f;
}

std::vector<qm::connection::StripBytes> strips() {
  std::vector<qm::connection::StripBytes> out;
  // The strips lie back to back in the payload in header order, without offsets of their own.
  // Lengths of 100 and 50 would take bytes 0 to 99 and 100 to 149, so the order of this walk
  // matters.
  qm::ByteView rest = frame().payload;
  for (const qm::Strip& strip : frame().header.strips) {
    out.push_back({strip, rest.first(strip.len)});
    rest = rest.subspan(strip.len);
  }
  return out;
}

// Milliseconds per frame and megapixels per second, from the wall-clock time of the loop.
void report(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  // Call this after the loop, when the iteration count is final. 100 frames in 0.5 s give 5 ms per
  // frame and about 415 megapixels per second.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto frames = static_cast<double>(state.iterations());
  state.counters["ms_per_frame"] = 1e3 * seconds / frames;
  state.counters["Mpix_per_s"] = frames * kWidth * kHeight / 1e6 / seconds;
}

void BM_ViewerDecodeStrips(benchmark::State& state) {
  const auto pieces = strips();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto pictures = qm::connection::decode(pieces, kWidth, kHeight);
    if (!pictures) state.SkipWithError(pictures.error().text().c_str());
    benchmark::DoNotOptimize(pictures);
  }
  report(state, std::chrono::steady_clock::now() - start);
  state.SetLabel(std::to_string(pieces.size()) + " strips, one thread each");
}
// Wall-clock time, because the work is spread over threads and the CPU time of the calling thread
// alone would leave theirs out.
BENCHMARK(BM_ViewerDecodeStrips)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 0 after the width is the pitch: rows are packed at kWidth * 4 bytes. The buffer at `out`
// must have room for `rows` such rows.
void decode_one(tjhandle handle, qm::ByteView jpeg, std::uint32_t rows, std::uint8_t* out) {
  tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out, kWidth, 0,
                static_cast<int>(rows), TJPF_BGRA, 0);
}

void BM_SingleThreadWholePicture(benchmark::State& state) {
  const Bytes jpeg = qm::tools::encode_jpeg(picture().data(), kWidth, kHeight);
  tjhandle handle = tjInitDecompress();
  // Four bytes a pixel for BGRA, 8,294,400 in all. It is allocated once, so the loop times
  // decoding without allocation.
  Bytes out(std::size_t{kWidth} * kHeight * 4);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    decode_one(handle, jpeg, kHeight, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
  report(state, std::chrono::steady_clock::now() - start);
  state.SetLabel("one JPEG, one thread");
}
BENCHMARK(BM_SingleThreadWholePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleThreadStrips(benchmark::State& state) {
  const auto pieces = strips();
  tjhandle handle = tjInitDecompress();
  Bytes out(std::size_t{kWidth} * kHeight * 4);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& piece : pieces) {
      // Each strip lands at its own row of the shared picture: y = 64 starts 64 * 1920 * 4 =
      // 491,520 bytes in.
      decode_one(handle, piece.bytes, piece.strip.height,
                 out.data() + std::size_t{piece.strip.y} * kWidth * 4);
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
  report(state, std::chrono::steady_clock::now() - start);
  state.SetLabel("the same strips, one thread");
}
BENCHMARK(BM_SingleThreadStrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
