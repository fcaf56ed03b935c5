// Whole viewer sessions on the agent, in one run so that the figures compare: frames a second
// delivered to each viewer, the time from a change of the screen to the viewer's decoded
// picture (mean and 95th percentile), and the agent's CPU time per delivered frame, for the
// demo source and an Xvfb screen, JPEG strips and video, with 1, 4 and 16 viewers at once;
// beside them the raw encode time of the same picture (TurboJPEG, x264) as the floor.
// Pin it to eight cores (taskset -c 0-7) to compare with the targets; agent_cores at 16
// viewers over agent_cores at 1 is how the agent's cost grows with viewers.
//
// Each viewer decodes every frame on the loop's own thread as it arrives and acknowledges it
// at once (a link without delay); its decoding time is measured and kept out of the agent's
// CPU time. Change-to-picture on Xvfb is split into its stages: waiting (the change drawn
// until the grab that shows it starts), the grab, the agent (grabbed pixels until the frame
// is handed to the link: conversion, scaling, comparison, encoding, framing and the hops
// between threads) and the viewer's decoding.
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/capture/encode.hpp"
#include "agent/capture/screens.hpp"
#include "agent/capture/source.hpp"
#include "agent/session/session.hpp"
#include "agent/session/video_stream.hpp"
#include "bench/cpu_time.hpp"
#include "client/video/decoder.hpp"
#include "client/video/encoder.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"
#include "tools/fake_host.hpp"
#include "tools/x_server.hpp"

namespace qm::session {
namespace {

using bench::cpu_seconds;
using bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t W = 1920, H = 1080;

// The threads of this process now.
double thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  }
  return 0;
}

using qm::testing::DesktopHost;

// A square of our own on the X screen whose colour flips on request; the time of the latest
// flip is what a viewer's picture is measured against.
class Flipper {
 public:
  Flipper() : conn_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    std::uint32_t values[] = {0x000000, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 800, 400, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
  }
  ~Flipper() { xcb_disconnect(conn_); }
  void flip() {
    bright_ = !bright_;
    std::uint32_t pixel = bright_ ? 0xffffff : 0x000000;
    // The change counts from the moment it is asked for: stamped after the server's answer,
    // a busy machine let the capture grab it before the stamp.
    const Clock::time_point asked = Clock::now();
    xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
    flipped_at_.store(asked.time_since_epoch().count());
    bright_now_.store(bright_);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  bool bright() const { return bright_now_.load(); }
  Clock::time_point flipped_at() const {
    return Clock::time_point(Clock::duration(flipped_at_.load()));
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  bool bright_ = false;
  std::atomic<bool> bright_now_{false};
  std::atomic<Clock::rep> flipped_at_{0};
};

// Where one change's time went, in milliseconds.
struct Latency {
  double total = 0, waiting = 0, grab = 0, agent = 0, decode = 0;
};

// One viewer: its session, the frame loop on a thread, decoding and acknowledging.
class Viewer {
 public:
  Viewer(std::shared_ptr<Host> host, bool video, const Flipper* flipper)
      : session_(ViewerSession::create(std::move(host), "viewer")), flipper_(flipper) {
    ViewerMessage::View view{true, W, std::nullopt, video, false};
    std::string text;
    ViewerMessage::serialize(view, text);
    (void)session_->handle(as_bytes(text));
    thread_ =
        std::thread([this] { (void)session_->stream([this](ByteView b) { return take(b); }); });
  }
  ~Viewer() {
    session_->close();
    thread_.join();
    tjDestroy(tj_);
  }
  std::uint64_t frames() const { return frames_.load(); }
  double decode_seconds() const { return decode_cpu_.load(); }
  std::vector<Latency> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  Result<void> take(ByteView framed) {
    // Called while the frame loop sends: the frame is in the link's hands now.
    const Clock::time_point sent_at = Clock::now();
    const screen::GrabTimes grabbed = session_->sending_grab();
    QM_TRY_ASSIGN(auto decoded, AgentMessage::decode(framed));
    auto* frame = std::get_if<AgentMessage::Frame>(&decoded.message.value);
    if (!frame) return {};
    const FrameHeader& h = frame->header;
    double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::optional<std::uint8_t> centre;  // the grey level in the middle of the flipper
    std::size_t cx = 900 * h.width / W, cy = 500 * h.height / H;
    if (h.encoding == Encoding::Jpeg) {
      if (rgb_.size() != std::size_t{h.width} * h.height * 3) {
        rgb_.assign(std::size_t{h.width} * h.height * 3, 0);
      }
      std::size_t at = 0;
      for (const Strip& s : h.strips) {
        tjDecompress2(tj_, decoded.payload.data() + at, s.len,
                      rgb_.data() + std::size_t{s.y} * h.width * 3, h.width, 0, s.height, TJPF_RGB,
                      0);
        at += s.len;
      }
      if (cy < h.height) centre = rgb_[(cy * h.width + cx) * 3];
    } else {
      auto picture = decoder_.decode(decoded.payload, h.width, h.height);
      if (picture && cy < picture->height) {
        centre = picture->bgra[(cy * picture->width + cx) * 4];
      }
    }
    decode_cpu_.store(decode_cpu_.load() + cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
    frames_.fetch_add(1);
    if (flipper_ && centre) {
      bool bright = *centre > 128;
      if (bright == flipper_->bright() && bright != seen_bright_) {
        const auto ms = [](Clock::duration d) {
          return std::chrono::duration<double, std::milli>(d).count();
        };
        const Clock::time_point flipped = flipper_->flipped_at(), shown = Clock::now();
        std::lock_guard lock(mutex_);
        latencies_.push_back(Latency{ms(shown - flipped), ms(grabbed.started - flipped),
                                     ms(grabbed.ended - grabbed.started),
                                     ms(sent_at - grabbed.ended), ms(shown - sent_at)});
      }
      seen_bright_ = bright;
    }
    std::string ack;
    ViewerMessage::serialize(ViewerMessage::Ack{h.seq}, ack);
    return session_->handle(as_bytes(ack));
  }

  std::shared_ptr<ViewerSession> session_;
  const Flipper* flipper_;
  tjhandle tj_ = tjInitDecompress();
  video::Decoder decoder_;
  Bytes rgb_;
  bool seen_bright_ = false;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<double> decode_cpu_{0};
  std::mutex mutex_;
  std::vector<Latency> latencies_;
  std::thread thread_;
};

enum Source { Demo = 0, Xvfb = 1 };

void BM_Sessions(benchmark::State& state) {
  auto source = static_cast<Source>(state.range(0));
  bool video = state.range(1) != 0;
  auto viewers = static_cast<std::size_t>(state.range(2));
  std::optional<qm::testing::XServer> x;
  std::optional<Flipper> flipper;
  std::shared_ptr<Host> host;
  if (source == Xvfb) {
    x.emplace(W, H);
    if (!x->ok()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    flipper.emplace();
    host = std::make_shared<DesktopHost>();
  } else {
    host = std::make_shared<qm::testing::FakeHost>();
  }
  constexpr auto kRun = std::chrono::seconds(3);
  for (auto _ : state) {
    std::vector<std::unique_ptr<Viewer>> running;
    for (std::size_t i = 0; i < viewers; ++i) {
      running.push_back(std::make_unique<Viewer>(host, video, flipper ? &*flipper : nullptr));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first pictures, encoders
    std::uint64_t frames0 = 0;
    double decode0 = 0;
    for (auto& v : running) frames0 += v->frames(), decode0 += v->decode_seconds();
    double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double x0 = x ? process_cpu_seconds(x->server_pid()) : 0;
    const double threads = thread_count();
    auto start = Clock::now();
    while (Clock::now() - start < kRun) {
      if (flipper) flipper->flip();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double x_cpu = x ? process_cpu_seconds(x->server_pid()) - x0 : 0;
    std::uint64_t frames = 0;
    double decode = 0;
    std::vector<Latency> lat;
    for (auto& v : running) {
      frames += v->frames();
      decode += v->decode_seconds();
      auto l = v->latencies();
      lat.insert(lat.end(), l.begin(), l.end());
    }
    frames -= frames0;
    decode -= decode0;
    // H.264 encoders open at the end: one per size when the viewers keep up with the shared one.
    const double encoders = static_cast<double>(VideoStream::open());
    running.clear();
    state.SetIterationTime(seconds);
    state.counters["fps_per_viewer"] = static_cast<double>(frames) / seconds / viewers;
    // Cores the agent kept busy (the viewers' decoding left out), the X server's, and the
    // process's threads while running.
    state.counters["agent_cores"] = std::max(0.0, cpu - decode) / seconds;
    state.counters["x_cores"] = x_cpu / seconds;
    state.counters["threads"] = threads;
    if (video) state.counters["video_encoders"] = encoders;
    // The viewer's share of change-to-picture: decoding one frame.
    state.counters["decode_ms_per_frame"] =
        frames ? 1000 * decode / static_cast<double>(frames) : 0;
    state.counters["agent_cpu_ms_per_frame"] =
        frames ? 1000 * std::max(0.0, cpu - decode) / static_cast<double>(frames) : 0;
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end(),
                [](const Latency& a, const Latency& b) { return a.total < b.total; });
      const auto mean = [&](double Latency::*stage) {
        double sum = 0;
        for (const Latency& l : lat) sum += l.*stage;
        return sum / static_cast<double>(lat.size());
      };
      state.counters["change_to_picture_mean_ms"] = mean(&Latency::total);
      state.counters["change_to_picture_p95_ms"] = lat[lat.size() * 95 / 100].total;
      // The mean's stages; they add up to it.
      state.counters["c2p_waiting_ms"] = mean(&Latency::waiting);
      state.counters["c2p_grab_ms"] = mean(&Latency::grab);
      state.counters["c2p_agent_ms"] = mean(&Latency::agent);
      state.counters["c2p_decode_ms"] = mean(&Latency::decode);
    }
  }
}
BENCHMARK(BM_Sessions)
    ->ArgNames({"xvfb", "video", "viewers"})
    ->ArgsProduct({{Demo, Xvfb}, {0, 1}, {1, 4, 16}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same 1920-wide demo picture that the sessions send, encoded once as the floor.
capture::Picture demo_picture() {
  auto source = capture::Source::demo(60, std::nullopt);
  (void)source.update(std::chrono::seconds(5));
  return **source.picture(W);
}

void BM_RawJpegWholePicture(benchmark::State& state) {
  capture::Picture picture = demo_picture();
  capture::StripEncoder encoder;
  capture::Encoded out;
  std::vector<capture::StripRange> all = capture::changes(picture, nullptr);
  for (auto _ : state) (void)encoder.encode(picture, all, 85, out);
  state.counters["bytes"] = static_cast<double>(out.payload.size());
}
BENCHMARK(BM_RawJpegWholePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawX264WholePicture(benchmark::State& state) {
  capture::Picture picture = demo_picture();
  auto encoder = video::Encoder::create(picture.width, picture.height);
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  encoder->set_bitrate(8'000'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A changing corner, as a live screen would have.
    picture.pixels[0] ^= 0xff;
    auto out = encoder->encode(picture.pixels, picture.width, picture.height);
    if (out && *out) bytes = (*out)->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RawX264WholePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qm::session
