// One window frame of four computers whose 1920x1080 screens change whole every frame: the
// pump takes each computer's decoded update (24 strips, each its own buffer, as the
// connection hands them over), writes it into that computer's texture, and the four are
// drawn into the 1280x720 window and shown. Argument 1 hands the pictures over in the
// order the window's textures take (what the connection decodes for the window); argument
// 0 in B, G, R, A, reordered on the window thread as before. The floor is one raw upload
// of each whole picture in the texture's own order and the same drawing, in the same run.
// Decoding is not in the frame: it runs on the connections' threads. Without an X display
// the benchmarks are not registered.
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "bench/bench_app.hpp"
#include "bench/bench_window.hpp"
#include "bench/cpu_time.hpp"

namespace {

using namespace qm;

constexpr int kWidth = 1920, kHeight = 1080, kStrips = 24, kStripRows = kHeight / kStrips;
constexpr int kScreens = 4;
constexpr int kFrames = 120;  // timed frames a run: each runs once, so the figures compare
constexpr std::size_t kPictureBytes = std::size_t{kWidth} * kHeight * 4;

// Two different pictures, so that every frame changes every pixel.
const std::array<Bytes, 2>& pictures() {
  static const std::array<Bytes, 2> made = [] {
    std::array<Bytes, 2> out{Bytes(kPictureBytes), Bytes(kPictureBytes)};
    for (std::size_t i = 0; i < kPictureBytes; ++i) {
      out[0][i] = static_cast<std::uint8_t>(i * 13);
      out[1][i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    for (Bytes& picture : out) {
      for (std::size_t i = 3; i < kPictureBytes; i += 4) picture[i] = 255;
    }
    return out;
  }();
  return made;
}

// A decoded update of one whole picture as the connection gives it: one buffer per strip.
std::vector<connection::Picture> strips_of(const Bytes& picture, connection::PixelOrder order) {
  const std::size_t strip_bytes = kPictureBytes / kStrips;
  std::vector<connection::Picture> strips;
  for (int s = 0; s < kStrips; ++s) {
    auto buffer = std::make_shared<Bytes>(picture.begin() + s * strip_bytes,
                                          picture.begin() + (s + 1) * strip_bytes);
    strips.push_back(connection::Picture{std::move(buffer), std::uint64_t(s) * kStripRows, kWidth,
                                         kStripRows, 0, order});
  }
  return strips;
}

void draw_four(const std::array<window::Texture, kScreens>& screens) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  for (int i = 0; i < kScreens; ++i) {
    const float x = (i % 2) * size.x / 2, y = (i / 2) * size.y / 2;
    list->AddImage(screens[i].imgui_id(), ImVec2(x, y), ImVec2(x + size.x / 2, y + size.y / 2));
  }
}

// What one frame cost: wall time, the window thread's CPU time and the whole process's
// (the software renderer draws on threads of its own), in milliseconds.
struct Cost {
  double real = 0, thread_cpu = 0, process_cpu = 0;
};
Cost floor_cost;  // the floor's figures, printed beside ours

// Runs the window until the benchmark's iterations are done, one frame each, after a few
// untimed frames (textures made, caches warm); `step` makes the frame's changes.
class Frames final : public window::App {
 public:
  static constexpr int kWarmUp = 5;

  Frames(benchmark::State& state, std::function<void(window::Frame&, int turn)> step)
      : state_(state), step_(std::move(step)) {}
  void draw(window::Frame& frame) override {
    if (turn_ == kWarmUp) started_ = now();
    if (turn_ >= kWarmUp && !state_.KeepRunning()) {
      ended_ = now();
      frame.handle.send(window::Command::close());
      return;
    }
    step_(frame, turn_++);
    frame.request_repaint();
  }
  Cost per_frame() const {
    const auto frames = static_cast<double>(state_.iterations());
    if (frames == 0) return {};
    return {1000 * (ended_.real - started_.real) / frames,
            1000 * (ended_.thread_cpu - started_.thread_cpu) / frames,
            1000 * (ended_.process_cpu - started_.process_cpu) / frames};
  }

 private:
  static Cost now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return {std::chrono::duration<double>(since).count(),
            bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID),
            bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)};
  }

  benchmark::State& state_;
  std::function<void(window::Frame&, int)> step_;
  int turn_ = 0;
  Cost started_, ended_;
};

Cost run_frames(benchmark::State& state, window::Window& window,
                std::function<void(window::Frame&, int turn)> step) {
  Frames app(state, std::move(step));
  if (auto ran = window.run(app); !ran) state.SkipWithError(ran.error().text().c_str());
  const Cost cost = app.per_frame();
  state.counters["ms_per_frame"] = cost.real;
  state.counters["window_thread_cpu_ms"] = cost.thread_cpu;
  state.counters["process_cpu_ms"] = cost.process_cpu;
  return cost;
}

void BM_WindowFrameFourScreensFloor(benchmark::State& state) {
  auto window = bench::open_bench_window();
  if (!window) {
    state.SkipWithError(window.error().text().c_str());
    return;
  }
  std::array<window::Texture, kScreens> screens;
  for (auto& screen : screens) {
    auto made = (*window)->textures().create(kWidth, kHeight, window::PixelFormat::Rgba,
                                             window::Filter::Linear, pictures()[1]);
    if (!made) {
      state.SkipWithError(made.error().text().c_str());
      return;
    }
    screen = *made;
  }
  floor_cost = run_frames(state, **window, [&](window::Frame&, int turn) {
    for (const auto& screen : screens) {
      glBindTexture(GL_TEXTURE_2D, screen.id);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                      pictures()[turn % 2].data());
    }
    draw_four(screens);
  });
}

void BM_WindowFrameFourScreens(benchmark::State& state) {
  auto window = bench::open_bench_window();
  if (!window) {
    state.SkipWithError(window.error().text().c_str());
    return;
  }
  const auto order =
      state.range(0) == 1 ? connection::PixelOrder::Rgba : connection::PixelOrder::Bgra;
  // What the connections hand over, prepared beforehand: pictures()[turn % 2] seen in the
  // order asked (the bytes are arbitrary, so the same bytes serve either order).
  const std::array<std::vector<connection::Picture>, 2> updates{strips_of(pictures()[0], order),
                                                                strips_of(pictures()[1], order)};
  std::vector<bench::BenchLink*> links;
  auto app = bench::bench_app(kScreens, links);
  if (!app) {
    state.SkipWithError("no application state");
    return;
  }
  viewer::WindowScreens screens((*window)->textures());
  viewer::FrameFacts facts;
  facts.content_width = 1280;
  std::uint64_t seq = 0;
  const Cost ours = run_frames(state, **window, [&](window::Frame&, int turn) {
    ++seq;
    for (bench::BenchLink* link : links) {
      link->guarded().shared.updates.push_back(
          connection::Update{updates[turn % 2], seq, kWidth, kHeight});
    }
    app->tick(screens, facts);
    std::array<window::Texture, kScreens> shown;
    for (int i = 0; i < kScreens; ++i) {
      if (app->machines[i].screen) shown[i] = *app->machines[i].screen;
    }
    draw_four(shown);
  });
  std::printf(
      "window frame, four changing 1920x1080 screens, %s pictures: %.2f ms a frame (window "
      "thread %.2f ms CPU, process %.2f ms CPU); floor %.2f ms (%.2f, %.2f)\n",
      order == connection::PixelOrder::Rgba ? "texture-order" : "BGRA", ours.real, ours.thread_cpu,
      ours.process_cpu, floor_cost.real, floor_cost.thread_cpu, floor_cost.process_cpu);
}

const bool registered = [] {
  if (std::getenv("DISPLAY")) {
    benchmark::RegisterBenchmark("BM_WindowFrameFourScreensFloor", BM_WindowFrameFourScreensFloor)
        ->Iterations(kFrames)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_WindowFrameFourScreens", BM_WindowFrameFourScreens)
        ->Arg(1)
        ->Arg(0)
        ->Iterations(kFrames)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
