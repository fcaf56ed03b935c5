// The agent's CPU time per delivered frame against its floor, on a real X server, for three
// change patterns (one strip: typing; five strips; the whole screen) at 1280 × 720,
// 1920 × 1080 and 2880 × 1800. Everything of a comparison comes from one run:
// - agent_cpu_ms_per_frame: the process's CPU time less the viewer's decoding, the floor's
//   own encoding and the painter's requests, per frame delivered;
// - floor_ms_per_frame: one-thread TurboJPEG of exactly the strips each frame carried, at
//   the frame's quality, re-encoded from the picture the viewer decoded (the same frames);
// - ratio: the first divided by the second;
// - x_cpu_ms_per_frame: the X server's own CPU time (another process), per frame.
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "agent/capture/changes.hpp"
#include "agent/session/session.hpp"
#include "bench/cpu_time.hpp"
#include "tools/fake_host.hpp"
#include "tools/x_server.hpp"

namespace qm::session {
namespace {

using bench::cpu_seconds;
using bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;

// Something like a desktop: flat areas with lines of noisy detail, so JPEG has real work.
// `seed` changes the detail.
std::vector<std::uint32_t> desktop(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::vector<std::uint32_t> p(std::size_t{w} * h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      bool text = (y / 20) % 3 == 0 && x > w / 10 && x < w * 9 / 10;
      std::uint32_t v = text ? (rng() & 0xff) : 40;
      p[std::size_t{y} * w + x] = (v << 16) | ((60 + x / 16) & 0xff) << 8 | ((90 + y / 16) & 0xff);
    }
  }
  return p;
}

// One viewer decoding every frame and acknowledging it at once; for each JPEG frame it also
// encodes the same strips again on its own thread, the floor.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<Host> host, std::uint32_t width)
      : session_(ViewerSession::create(std::move(host), "viewer")) {
    std::string text;
    ViewerMessage::serialize(ViewerMessage::View{true, width, std::nullopt, false, false}, text);
    (void)session_->handle(as_bytes(text));
    thread_ =
        std::thread([this] { (void)session_->stream([this](ByteView b) { return take(b); }); });
  }
  ~Viewer() {
    session_->close();
    thread_.join();
    tjDestroy(decoder_);
    tjDestroy(encoder_);
    if (jpeg_) tjFree(jpeg_);
  }
  std::uint64_t frames() const { return frames_.load(); }
  double decode_seconds() const { return decode_.load(); }
  double floor_seconds() const { return floor_.load(); }

 private:
  Result<void> take(ByteView framed) {
    QM_TRY_ASSIGN(auto decoded, AgentMessage::decode(framed));
    auto* frame = std::get_if<AgentMessage::Frame>(&decoded.message.value);
    if (!frame) return {};
    const FrameHeader& h = frame->header;
    if (h.encoding == Encoding::Jpeg) {
      double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      rgb_.resize(std::size_t{h.width} * h.height * 3);
      std::size_t at = 0;
      for (const Strip& s : h.strips) {
        tjDecompress2(decoder_, decoded.payload.data() + at, s.len,
                      rgb_.data() + std::size_t{s.y} * h.width * 3, static_cast<int>(h.width), 0,
                      static_cast<int>(s.height), TJPF_RGB, 0);
        at += s.len;
      }
      double t1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (const Strip& s : h.strips) {
        // Room for the worst case, as the agent's own encoder keeps.
        const unsigned long needed =
            tjBufSize(static_cast<int>(h.width), static_cast<int>(s.height), TJSAMP_420);
        if (needed > capacity_) {
          if (jpeg_) tjFree(jpeg_);
          jpeg_ = tjAlloc(static_cast<int>(needed));
          capacity_ = needed;
        }
        unsigned long size = capacity_;
        tjCompress2(encoder_, rgb_.data() + std::size_t{s.y} * h.width * 3,
                    static_cast<int>(h.width), 0, static_cast<int>(s.height), TJPF_RGB, &jpeg_,
                    &size, TJSAMP_420, 85, TJFLAG_NOREALLOC);
      }
      double t2 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      decode_.store(decode_.load() + (t1 - t0));
      floor_.store(floor_.load() + (t2 - t1));
    }
    frames_.fetch_add(1);
    std::string ack;
    ViewerMessage::serialize(ViewerMessage::Ack{h.seq}, ack);
    return session_->handle(as_bytes(ack));
  }

  std::shared_ptr<ViewerSession> session_;
  tjhandle decoder_ = tjInitDecompress();
  tjhandle encoder_ = tjInitCompress();
  unsigned char* jpeg_ = nullptr;
  unsigned long capacity_ = 0;
  Bytes rgb_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<double> decode_{0}, floor_{0};
  std::thread thread_;
};

struct Size {
  std::uint32_t w, h;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {2880, 1800}};
enum Pattern { OneStrip = 0, FiveStrips = 1, Full = 2 };

void BM_AgentFrameVsFloor(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const auto pattern = static_cast<Pattern>(state.range(1));
  qm::testing::XServer x(static_cast<int>(size.w), static_cast<int>(size.h));
  if (!x.ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  qm::testing::XPainter painter;
  const std::vector<std::uint32_t> looks[2] = {desktop(size.w, size.h, 1),
                                               desktop(size.w, size.h, 2)};
  painter.put(0, 0, static_cast<int>(size.w), static_cast<int>(size.h), looks[0].data());
  const std::uint32_t step = capture::strip_height(size.h);
  // The rows each change paints: 16 rows inside a strip, or everything.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;  // (y, rows)
  if (pattern == Full) {
    bands.push_back({0, size.h});
  } else {
    const int count = pattern == OneStrip ? 1 : 5;
    for (int i = 0; i < count; ++i)
      bands.push_back({(3 + 4 * static_cast<std::uint32_t>(i)) * step + 8, 16});
  }
  // Typing changes a short run of a line; the other patterns whole rows.
  const std::uint32_t band_width = pattern == OneStrip ? 400 : size.w;
  const std::uint32_t left = pattern == OneStrip ? size.w / 4 : 0;

  auto host = std::make_shared<qm::testing::DesktopHost>();
  std::atomic<bool> painting{true};
  std::atomic<double> paint_cpu{0};
  for (auto _ : state) {
    auto viewer = std::make_unique<Viewer>(host, size.w);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first whole picture
    std::thread paint([&] {
      std::vector<std::uint32_t> piece;
      unsigned n = 0;
      while (painting.load()) {
        const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto& look = looks[++n % 2];
        for (auto [y, rows] : bands) {
          piece.resize(std::size_t{band_width} * rows);
          // Whole pictures as they are; bands from the first rows, a line of detail.
          const std::uint32_t from = pattern == Full ? y : 0;
          for (std::uint32_t r = 0; r < rows; ++r)
            std::copy_n(look.data() + std::size_t{from + r} * size.w + left, band_width,
                        piece.data() + std::size_t{r} * band_width);
          painter.put(static_cast<int>(left), static_cast<int>(y), static_cast<int>(band_width),
                      static_cast<int>(rows), piece.data());
        }
        paint_cpu.store(paint_cpu.load() + cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));  // about 30 changes a second
      }
    });
    const std::uint64_t frames0 = viewer->frames();
    const double decode0 = viewer->decode_seconds(), floor0 = viewer->floor_seconds();
    const double paint0 = paint_cpu.load();
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double x0 = process_cpu_seconds(x.server_pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double x_cpu = process_cpu_seconds(x.server_pid()) - x0;
    const auto frames = static_cast<double>(viewer->frames() - frames0);
    const double decode = viewer->decode_seconds() - decode0;
    const double floor = viewer->floor_seconds() - floor0;
    const double painted = paint_cpu.load() - paint0;
    painting = false;
    paint.join();
    viewer.reset();
    state.SetIterationTime(seconds);
    if (frames == 0) {
      state.SkipWithError("no frames");
      break;
    }
    const double agent = std::max(0.0, cpu - decode - floor - painted);
    state.counters["fps"] = frames / seconds;
    state.counters["agent_cpu_ms_per_frame"] = 1000 * agent / frames;
    state.counters["floor_ms_per_frame"] = 1000 * floor / frames;
    state.counters["ratio"] = floor > 0 ? agent / floor : 0;
    state.counters["x_cpu_ms_per_frame"] = 1000 * x_cpu / frames;
  }
}
BENCHMARK(BM_AgentFrameVsFloor)
    ->ArgNames({"size", "pattern"})
    ->ArgsProduct({{0, 1, 2}, {OneStrip, FiveStrips, Full}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::session
