// Frame time of a desk of four 1920x1080 remote screens whose textures take a few changed
// strips every frame, drawn into a real window (Xvfb and Mesa's software renderer in CI).
// Without an X display the benchmark is not registered.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "bench/bench_window.hpp"
#include "platform/window/window.hpp"

namespace {

using namespace qm;

constexpr int kScreenWidth = 1920, kScreenHeight = 1080, kStripRows = 64;
constexpr int kStripsPerFrame = 4;

// Turns the window's draw calls into benchmark iterations: the window owns the loop, and each draw
// asks the state once whether to go on.
class Desk : public window::App {
 public:
  // A failure here marks the state as skipped, and KeepRunning then returns false at the first
  // draw, which closes the window before the textures left unmade are used.
  Desk(benchmark::State& state, window::Textures& textures) : state_(state) {
    picture_.resize(static_cast<std::size_t>(kScreenWidth) * kScreenHeight * 4);
    for (std::size_t i = 0; i < picture_.size(); ++i)
      picture_[i] = static_cast<std::uint8_t>(i * 7);
    for (auto& screen : screens_) {
      auto made = textures.create(kScreenWidth, kScreenHeight, window::PixelFormat::Bgra,
                                  window::Filter::Linear, picture_);
      if (!made) {
        state_.SkipWithError(made.error().text().c_str());
        return;
      }
      screen = *made;
    }
  }

  void draw(window::Frame& frame) override {
    if (!state_.KeepRunning()) {
      frame.handle.send(window::Command::close());
      return;
    }
    const std::size_t stride = static_cast<std::size_t>(kScreenWidth) * 4;
    for (const auto& screen : screens_) {
      for (int s = 0; s < kStripsPerFrame; ++s) {
        // Spreads the strips over the screen: turn 0 takes rows 0, 320, 640 and 960, turn 1 rows
        // 264, 584, 904 and 208. The remainder stays below 1016, so a strip of 64 rows always ends
        // inside the 1080.
        const int row =
            ((turn_ * kStripsPerFrame + s) * kStripRows * 5) % (kScreenHeight - kStripRows);
        // Taken from the same rows of the picture that the texture was made from, so the image
        // stays the same while the upload is done in full.
        const qm::ByteView strip(&picture_[row * stride], stride * kStripRows);
        auto updated = frame.textures->update_rows(screen, row, kStripRows,
                                                   window::PixelFormat::Bgra, strip, stride);
        if (!updated) state_.SkipWithError(updated.error().text().c_str());
      }
    }
    ++turn_;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    for (int i = 0; i < 4; ++i) {
      // The integer divisions place the screens in a two by two grid: in a 1280 × 720 window,
      // screen 3 starts at (640, 360).
      const float x = (i % 2) * size.x / 2, y = (i / 2) * size.y / 2;
      list->AddImage(screens_[i].imgui_id(), ImVec2(x, y), ImVec2(x + size.x / 2, y + size.y / 2));
    }
    // Asks for the next draw, and so for the next iteration; without it nothing here would cause
    // one.
    frame.request_repaint();
  }

 private:
  benchmark::State& state_;
  std::array<window::Texture, 4> screens_;
  Bytes picture_;
  int turn_ = 0;
};

void BM_WindowFourScreensByStrips(benchmark::State& state) {
  // The leak checker is told to let the OpenGL driver's allocations be, below.
  auto window = bench::open_bench_window();
  if (!window) {
    state.SkipWithError(window.error().text().c_str());
    return;
  }
  Desk desk(state, (*window)->textures());
  // Taken after Desk has made its textures, so their first full upload is not in the figure.
  const auto started = std::chrono::steady_clock::now();
  if (auto ran = (*window)->run(desk); !ran) state.SkipWithError(ran.error().text().c_str());
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // A run that was skipped before its first frame has no iterations to divide by.
  if (state.iterations() > 0) {
    state.counters["ms_per_frame"] = ms / static_cast<double>(state.iterations());
    std::printf("window: %.2f ms per frame over %lld frames\n",
                ms / static_cast<double>(state.iterations()),
                static_cast<long long>(state.iterations()));
  }
}

// The initializer runs before main, in time for the benchmark to be listed, and lets the
// registration depend on the environment, which the BENCHMARK macro would not.
const bool registered = [] {
  if (std::getenv("DISPLAY")) {
    benchmark::RegisterBenchmark("BM_WindowFourScreensByStrips", BM_WindowFourScreensByStrips)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

// LeakSanitizer looks this function up by its exact name, so it needs C linkage and must stay
// outside the unnamed namespace.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libGLX_mesa.so\nleak:swrast_dri.so\nleak:libglapi.so\nleak:libLLVM\n";
}
