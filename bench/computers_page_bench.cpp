// One frame of the window on the computers page with 1, 16 and 64 saved computers (cards,
// captions, descriptions and the layout search over every column count), beside the floor of
// the toolkit's own frame with an empty window in the same context. Drawn without a display.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench/bench_app.hpp"
#include "viewer/look/fonts.hpp"

namespace {

using namespace qm;

void page_frames(benchmark::State& state, bool page) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
  const look::Fonts fonts = look::install_fonts();
  {
    std::vector<bench::BenchLink*> links;
    auto app = bench::bench_app(static_cast<std::size_t>(state.range(0)), links);
    if (!app) {
      state.SkipWithError("no application state");
      return;
    }
    app->use_fonts(fonts);
    app->tab = viewer::Tab::Desk;
    window::Input input;
    input.width = 1280;
    input.height = 720;
    input.focused = true;
    window::Record shown;
    for (auto _ : state) {
      shown.clear();
      window::Frame frame{input, nullptr, shown, window::Handle()};
      ImGui::GetIO().DeltaTime = 1 / 60.f;
      ImGui::NewFrame();
      if (page) {
        app->ui(frame);
      } else {
        ImGui::Begin("shell");
        ImGui::End();
      }
      ImGui::Render();
    }
    state.counters["computers"] = static_cast<double>(state.range(0));
  }
  ImGui::DestroyContext(context);
}

void BM_ComputersPageFrame(benchmark::State& state) {
  page_frames(state, true);
  state.SetLabel("one window frame on the computers page");
}
BENCHMARK(BM_ComputersPageFrame)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_ComputersPageFloorShell(benchmark::State& state) {
  page_frames(state, false);
  state.SetLabel("floor: the toolkit's frame with an empty window");
}
BENCHMARK(BM_ComputersPageFloorShell)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
