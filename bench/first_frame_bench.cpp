// Start-up and the intro in a real window. Time to first frame: from building the state of
// `--demo 4` and `--demo 16` (each demo computer is an agent started and paired over
// loopback) to the end of the window's first frame, beside the floor of one loopback
// pairing with a demo agent in the same run. The intro's frame time: whole window frames
// with the intro frozen mid-way, beside the same window's frames without it; and the model
// alone, without drawing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "agent/agent.hpp"
#include "bench/bench_window.hpp"
#include "bench/loopback_agent.hpp"
#include "client/connection/pair.hpp"
#include "viewer/app/app.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/pages/intro_model.hpp"

namespace {

using namespace qm;
using namespace qm::viewer;
using Seconds = std::chrono::duration<double>;

// Runs the state's frames in the window until `frames` were drawn; each frame asks for the
// next so that frames follow one another as fast as the window draws them.
class Frames final : public window::App {
 public:
  Frames(ViewerApp& app, std::uint64_t frames) : app_(app), left_(frames) {}
  void update(window::Frame& frame) override { app_.update(frame); }
  void draw(window::Frame& frame) override {
    app_.draw(frame);
    frame.request_repaint();
    if (--left_ == 0) frame.handle.send(window::Command::close());
    if (!first_) first_ = std::chrono::steady_clock::now();
  }
  std::optional<std::chrono::steady_clock::time_point> first_;

 private:
  ViewerApp& app_;
  std::uint64_t left_;
};

AppServices quiet_services() {
  AppServices s;
  s.screen_granted = [] { return true; };
  s.control_granted = [] { return true; };
  s.probe_motion = false;
  s.report = [](std::string_view) {};
  return s;
}

void BM_TimeToFirstFrame(benchmark::State& state) {
  auto window = bench::open_bench_window();
  if (!window) {
    state.SkipWithError(window.error().text().c_str());
    return;
  }
  const look::Fonts fonts = look::install_fonts();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    StartOptions options;
    options.demo = static_cast<std::uint64_t>(state.range(0));
    auto app = ViewerApp::create(std::move(options), (*window)->handle(), quiet_services());
    if (!app) {
      state.SkipWithError(app.error().text().c_str());
      return;
    }
    (*app)->use_fonts(fonts);
    Frames frames(**app, 1);
    if (auto ran = (*window)->run(frames); !ran) {
      state.SkipWithError(ran.error().text().c_str());
      return;
    }
    state.SetIterationTime(Seconds(*frames.first_ - start).count());
    state.PauseTiming();
    app->reset();  // the demo computers stop outside the figure
    state.ResumeTiming();
  }
}

// The floor: one demo agent started and paired over loopback, as each demo computer is.
void BM_OneLoopbackPairing(benchmark::State& state) {
  for (auto _ : state) {
    bench::TemporaryFolder folder;
    const auto start = std::chrono::steady_clock::now();
    auto agent = agent::Agent::start(bench::loopback_demo_options(folder.path(), "Demo"));
    if (!agent) {
      state.SkipWithError(agent.error().text().c_str());
      return;
    }
    const SocketAddress at = SocketAddress::v4({127, 0, 0, 1}, (*agent)->port());
    auto paired = connection::pair(connection::PairTarget{connection::PairTarget::Address{at}},
                                   (*agent)->code(), "Demo", [](const std::string&) {});
    if (!paired) {
      state.SkipWithError(paired.error().text().c_str());
      return;
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
    (*agent)->stop();
  }
}
BENCHMARK(BM_OneLoopbackPairing)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Whole window frames of the list of computers, with the intro frozen at 0.7 s (argument 1)
// or without it (0).
void BM_IntroWindowFrame(benchmark::State& state) {
  auto window = bench::open_bench_window();
  if (!window) {
    state.SkipWithError(window.error().text().c_str());
    return;
  }
  const look::Fonts fonts = look::install_fonts();
  StartOptions options;
  options.demo = 0;
  if (state.range(0) == 1) options.intro = 0.7f;
  auto app = ViewerApp::create(std::move(options), (*window)->handle(), quiet_services());
  if (!app) {
    state.SkipWithError(app.error().text().c_str());
    return;
  }
  if (state.range(0) == 0) (*app)->intro.reset();
  (*app)->use_fonts(fonts);
  constexpr std::uint64_t kFrames = 200;
  for (auto _ : state) {
    Frames frames(**app, kFrames);
    const auto start = std::chrono::steady_clock::now();
    if (auto ran = (*window)->run(frames); !ran) {
      state.SkipWithError(ran.error().text().c_str());
      return;
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count() / kFrames);
  }
}

// The model alone: the shapes of one frame, mid-way through.
void BM_IntroModel(benchmark::State& state) {
  IntroState intro{std::nullopt, std::nullopt, 0.7f, std::make_shared<std::atomic<bool>>(false)};
  for (auto _ : state) {
    IntroFrame frame = intro_frame(intro, 1.0, false, 1280, 720);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_IntroModel)->Unit(benchmark::kMicrosecond);

const bool registered = [] {
  if (std::getenv("DISPLAY")) {
    benchmark::RegisterBenchmark("BM_TimeToFirstFrame", BM_TimeToFirstFrame)
        ->Arg(4)
        ->Arg(16)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_IntroWindowFrame", BM_IntroWindowFrame)
        ->Arg(0)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
