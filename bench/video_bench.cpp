// Encode and decode cost per frame at the sizes the agent's frame loop sends, beside the
// x264 command-line encoder on the same frames with the same preset. Also the cost of the
// encoder's slice threads, from which its fixed thread count was chosen.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/video/decoder.hpp"
#include "client/video/encoder.hpp"

namespace {

using qm::Bytes;

// Pictures in each input set. The x264 run also divides its time by this number, so it must equal
// the number of frames written to its input file.
constexpr int kFrames = 30;

// The source size is that of the RGB picture handed in, the video size that of the encoded stream;
// where they differ, scaling is part of the encoder's measured work.
struct Size {
  std::uint32_t source_w, source_h, video_w, video_h;
};
// Index 0-2: a 1920 × 1080 screen at scales 1, 0.75 and 0.5; 3: 1280 × 800.
constexpr Size kSizes[] = {{1920, 1080, 1920, 1080},
                           {1920, 1080, 1440, 810},
                           {1920, 1080, 960, 540},
                           {1280, 800, 1280, 800}};

// Moving screen-like content, so that every frame has real work in it.
std::vector<Bytes> frames(std::uint32_t w, std::uint32_t h) {
  std::vector<Bytes> out;
  for (int t = 0; t < kFrames; ++t) {
    Bytes rgb(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
        // A ramp across the width that shifts by 4 pixels a frame. The cast wraps it: at x = 1919
        // in a 1920 wide picture, frame 0 gives 254, while frame 29 gives 270, stored as 14.
        p[0] = static_cast<std::uint8_t>((x + 4 * t) * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        // Swings between 28 and 228, so the cast never wraps here.
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y + 10 * t) / 40.0));
        // Dark strokes with hard edges, somewhat like text: one band of 7 rows in five, with 6 of
        // each 9 pixels dark. The bands move up by 7 rows a frame.
        if ((y / 7 + t) % 5 == 0 && (x / 3) % 3 != 0) p[0] = p[1] = p[2] = 20;
      }
    }
    out.push_back(std::move(rgb));
  }
  return out;
}

// The first call builds both sets, whichever width is asked for, and they stay for the whole
// process, about 187 MB and 92 MB. Callers fetch them before their timed loops. A width other than
// 1920 gets the 1280 × 800 set, so a new source size in kSizes needs a set of its own here.
const std::vector<Bytes>& cached_frames(std::uint32_t w) {
  static std::vector<Bytes> full = frames(1920, 1080);
  static std::vector<Bytes> laptop = frames(1280, 800);
  return w == 1920 ? full : laptop;
}

void set_label(benchmark::State& state, const Size& s, const char* what) {
  state.SetLabel(std::string(what) + " " + std::to_string(s.video_w) + "x" +
                 std::to_string(s.video_h));
}

void BM_VideoEncode(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const auto& input = cached_frames(s.source_w);
  auto encoder = qm::video::Encoder::create(s.video_w, s.video_h, threads);
  if (!encoder) return state.SkipWithError(encoder.error().text().c_str());
  encoder->set_bitrate(8'000'000);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The input repeats after kFrames pictures, so the step from the last picture back to the
    // first is a larger change than the others.
    auto payload = encoder->encode(input[i++ % input.size()], s.source_w, s.source_h);
    // The result can succeed and still hold no payload, hence the two checks; such a frame adds no
    // bytes but still counts as an iteration in the average below.
    if (payload && *payload) bytes += (*payload)->size();
  }
  set_label(state, s, ("threads " + std::to_string(threads)).c_str());
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / state.iterations();
}
// Two sets of runs: the four sizes at the encoder's own thread count, then the full-size screen at
// 1, 2, 4 and 8 threads. Real time is used because the CPU time of the calling thread would miss
// work done on the slice threads.
BENCHMARK(BM_VideoEncode)
    ->ArgsProduct({{0, 1, 2, 3}, {qm::video::Encoder::kThreads}})
    ->ArgsProduct({{0}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_VideoDecode(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  const auto& input = cached_frames(s.source_w);
  auto encoder = qm::video::Encoder::create(s.video_w, s.video_h);
  if (!encoder) return state.SkipWithError(encoder.error().text().c_str());
  encoder->set_bitrate(8'000'000);
  // The whole stream is encoded before the timed loop, so that only decoding is measured. A frame
  // without a payload ends the run, as later frames may refer to the one left out.
  std::vector<Bytes> payloads;
  for (const Bytes& rgb : input) {
    auto payload = encoder->encode(rgb, s.source_w, s.source_h);
    if (!payload || !*payload) return state.SkipWithError("encoding failed");
    payloads.push_back(std::move(**payload));
  }
  qm::video::Decoder decoder;
  std::size_t i = 0;
  for (auto _ : state) {
    // The stream restarts at its first frame, which carries the parameter sets.
    auto picture = decoder.decode(payloads[i++ % payloads.size()], s.source_w, s.source_h);
    if (!picture) return state.SkipWithError(picture.error().text().c_str());
    benchmark::DoNotOptimize(picture->bgra.data());
  }
  set_label(state, s, "to BGRA at the screen size from");
}
BENCHMARK(BM_VideoDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The x264 command-line encoder on the same frames, already scaled and converted to I420
// (which is why it has less to do than ours), with the same preset, tuning and threads.
void BM_X264CommandLine(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  if (std::system("command -v x264 >/dev/null 2>&1") != 0)
    return state.SkipWithError("no x264 command (Debian package x264)");
  const auto& input = cached_frames(s.source_w);
  char path[] = "/tmp/qm-video-bench.XXXXXX";
  // mkstemp replaces the X's in path itself, which is why path is a writable array; the command
  // and the unlink below use the final name.
  const int fd = ::mkstemp(path);
  if (fd < 0) return state.SkipWithError("no temporary file");
  const int w = static_cast<int>(s.video_w), h = static_cast<int>(s.video_h);
  // Chroma planes have half the width and height, rounded up so that an odd size keeps its last
  // column or row: 1440 × 810 gives 720 × 405.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  Bytes src(std::size_t(s.source_w) * s.source_h * 3 / 2 + s.source_w * 2);
  // Exactly one frame with no padding, since the raw file has no headers and x264 cuts it up by
  // frame size alone. For 1440 × 810 that is 1,166,400 + 2 × 291,600 = 1,749,600 bytes.
  Bytes i420(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
  for (const Bytes& rgb : input) {
    const int sw = static_cast<int>(s.source_w), sh = static_cast<int>(s.source_h);
    const int scw = (sw + 1) / 2, sch = (sh + 1) / 2;
    std::uint8_t* y = src.data();
    std::uint8_t* u = y + std::size_t(sw) * sh;
    std::uint8_t* v = u + std::size_t(scw) * sch;
    // RAW is libyuv's name for bytes in the order R, G, B; its RGB24 is the reverse and would swap
    // red and blue.
    libyuv::RAWToI420(rgb.data(), sw * 3, y, sw, u, scw, v, scw, sw, sh);
    std::uint8_t* dy = i420.data();
    std::uint8_t* du = dy + std::size_t(w) * h;
    std::uint8_t* dv = du + std::size_t(cw) * ch;
    libyuv::I420Scale(y, sw, u, scw, v, scw, sw, sh, dy, w, du, cw, dv, cw, w, h,
                      libyuv::kFilterBilinear);
    if (::write(fd, i420.data(), i420.size()) != static_cast<ssize_t>(i420.size())) break;
  }
  ::close(fd);
  // The raw input carries no size, so --input-res must match the frames written above. x264 takes
  // its rates in kilobits, so 8000 is the 8,000,000 given to our encoder.
  const std::string command = "x264 --quiet --preset ultrafast --tune zerolatency --threads " +
                              std::to_string(qm::video::Encoder::kThreads) +
                              " --sliced-threads --crf 23 --vbv-maxrate 8000 --vbv-bufsize 4000" +
                              " --input-res " + std::to_string(w) + "x" + std::to_string(h) +
                              " --fps 60 -o /dev/null " + path + " >/dev/null 2>&1";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One iteration encodes the whole file, so its time is divided to give a figure per frame: a
    // run of 0.3 s reports 10 ms. Starting the process and reading the file are included.
    state.SetIterationTime(seconds / kFrames);
    if (status != 0) state.SkipWithError("x264 failed");
  }
  ::unlink(path);
  set_label(state, s, "x264 command line, I420 input");
  state.counters["ms_per_frame"] = 1000 * seconds / kFrames;
}
BENCHMARK(BM_X264CommandLine)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
