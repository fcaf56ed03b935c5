// The viewer's per-frame pump: the time to take 1920x1080 updates of 24 strips from 1, 4 and
// 16 computers and write them into their pictures, beside the floor of the same bytes written
// without the pump (a plain copy in memory, or the raw texture upload of the window's own BGRA
// path). With an X display the pictures are real textures, and a last figure counts the frames
// the window draws in a second while nothing changes (it draws on demand: about none).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <imgui.h>

#include "bench/bench_window.hpp"
#include "viewer/app/app.hpp"
#include "viewer/look/fonts.hpp"

namespace {

using namespace qm;
using namespace qm::viewer;

constexpr int kWidth = 1920, kHeight = 1080, kStrips = 24, kStripRows = kHeight / kStrips;

class BenchLink final : public Link {
 public:
  BenchLink() : guarded_(connection::Services{}, connection::Timings{}) {
    guarded_.shared.status = connection::Status::Connected;
  }
  connection::Guarded& guarded() override { return guarded_; }
  void send(ViewerMessage) override {}
  Result<void> send_file(const std::filesystem::path&) override { return {}; }

 private:
  connection::Guarded guarded_;
};

// Pictures in memory: the pump's copies land in plain buffers.
class MemoryScreens final : public Screens {
 public:
  Result<window::Texture> make(const std::string&, int width, int height) override {
    pictures_.emplace_back(static_cast<std::size_t>(width) * height * 4, 0);
    return window::Texture{static_cast<std::uint32_t>(pictures_.size()), width, height};
  }
  Result<void> write(const window::Texture& t, int y, int rows, ByteView rgba) override {
    std::memcpy(pictures_[t.id - 1].data() + static_cast<std::size_t>(y) * t.width * 4, rgba.data(),
                static_cast<std::size_t>(rows) * t.width * 4);
    return {};
  }
  void drop(const window::Texture&) override {}

 private:
  std::vector<Bytes> pictures_;
};

std::shared_ptr<const Bytes> frame_bytes() {
  static const auto bytes = [] {
    auto b = std::make_shared<Bytes>(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < b->size(); ++i) (*b)[i] = static_cast<std::uint8_t>(i * 13);
    return b;
  }();
  return bytes;
}

connection::Update update(std::uint64_t seq) {
  connection::Update u;
  u.seq = seq;
  u.width = kWidth;
  u.height = kHeight;
  for (int s = 0; s < kStrips; ++s) {
    u.pictures.push_back(
        connection::Picture{frame_bytes(), static_cast<std::uint64_t>(s) * kStripRows, kWidth,
                            kStripRows, static_cast<std::uint64_t>(s) * kStripRows * kWidth * 4});
  }
  return u;
}

std::unique_ptr<ViewerApp> bench_app(std::size_t computers, std::vector<BenchLink*>& links) {
  AppServices s;
  s.connect = [&links](const SavedMachine&, window::Handle) {
    auto link = std::make_unique<BenchLink>();
    links.push_back(link.get());
    return std::unique_ptr<Link>(std::move(link));
  };
  s.sharing = [](bool) { return session::Sharing{}; };
  s.screen_granted = [] { return true; };
  s.control_granted = [] { return true; };
  s.probe_motion = false;
  StartOptions options;
  options.demo = 0;
  auto app = ViewerApp::create(std::move(options), window::Handle(), s);
  if (!app) return nullptr;
  (*app)->intro.reset();  // measured on its own (first_frame_bench)
  for (std::size_t i = 0; i < computers; ++i) {
    SavedMachine m;
    m.name = "computer " + std::to_string(i);
    (*app)->add_machine(m);
  }
  return std::move(*app);
}

void pump_frames(benchmark::State& state, Screens& screens) {
  std::vector<BenchLink*> links;
  auto app = bench_app(static_cast<std::size_t>(state.range(0)), links);
  if (!app) {
    state.SkipWithError("no application state");
    return;
  }
  std::uint64_t seq = 0;
  FrameFacts facts;
  facts.content_width = 1280;
  for (auto _ : state) {
    ++seq;
    for (BenchLink* link : links) link->guarded().shared.updates.push_back(update(seq));
    app->tick(screens, facts);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * kWidth * kHeight * 4);
}

// The pump into pictures in memory.
void BM_PumpFrame(benchmark::State& state) {
  MemoryScreens screens;
  pump_frames(state, screens);
}
BENCHMARK(BM_PumpFrame)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Its floor: the same bytes copied strip by strip into pictures in memory, nothing converted.
void BM_PumpFloorCopy(benchmark::State& state) {
  std::vector<Bytes> pictures(static_cast<std::size_t>(state.range(0)),
                              Bytes(static_cast<std::size_t>(kWidth) * kHeight * 4));
  const auto bytes = frame_bytes();
  for (auto _ : state) {
    for (Bytes& picture : pictures) {
      for (int s = 0; s < kStrips; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * kStripRows * kWidth * 4;
        std::memcpy(picture.data() + at, bytes->data() + at,
                    static_cast<std::size_t>(kStripRows) * kWidth * 4);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * kWidth * kHeight * 4);
}
BENCHMARK(BM_PumpFloorCopy)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// One frame of the desk with two 1920x1080 computers side by side, both changing every frame:
// the pump, the two panes drawn (in a toolkit context of its own, without a display) and the
// input step. `BM_DeskPumpAlone` is the pump of the same two computers: what the desk adds
// is the difference.
void desk_frames(benchmark::State& state, bool draw) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
  const look::Fonts fonts = look::install_fonts();
  {
    std::vector<BenchLink*> links;
    auto app = bench_app(2, links);
    if (!app) {
      state.SkipWithError("no application state");
      return;
    }
    for (BenchLink* link : links) link->guarded().shared.state.control_allowed = true;
    app->use_fonts(fonts);
    app->focus_machine(0);
    app->show_side_by_side(1);
    MemoryScreens screens;
    FrameFacts facts;
    facts.content_width = 1280;
    window::Input input;
    input.width = 1280;
    input.height = 720;
    input.focused = true;
    input.events = {window::PointerMoved{300, 300}, window::KeyEvent{'a', 4, true, false, 0},
                    window::KeyEvent{'a', 4, false, false, 0}};
    window::Record shown;
    std::uint64_t seq = 0;
    for (auto _ : state) {
      ++seq;
      for (BenchLink* link : links) link->guarded().shared.updates.push_back(update(seq));
      app->tick(screens, facts);
      if (!draw) continue;
      shown.clear();
      window::Frame frame{input, nullptr, shown, window::Handle()};
      ImGui::NewFrame();
      app->ui(frame);
      ImGui::Render();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kWidth * kHeight * 4);
  }
  ImGui::DestroyContext(context);
}

void BM_DeskFrame(benchmark::State& state) {
  desk_frames(state, true);
}
BENCHMARK(BM_DeskFrame)->Unit(benchmark::kMillisecond);

void BM_DeskPumpAlone(benchmark::State& state) {
  desk_frames(state, false);
}
BENCHMARK(BM_DeskPumpAlone)->Unit(benchmark::kMillisecond);

std::unique_ptr<window::Window> open_window() {
  auto window = bench::open_bench_window();
  return window ? std::move(*window) : nullptr;
}

// The pump into the window's textures.
void BM_PumpFrameToTextures(benchmark::State& state) {
  auto window = open_window();
  if (!window) {
    state.SkipWithError("no window");
    return;
  }
  WindowScreens screens(window->textures());
  pump_frames(state, screens);
}

// Its floor: the raw upload of the same BGRA bytes, strip by strip, into as many textures.
void BM_PumpFloorUpload(benchmark::State& state) {
  auto window = open_window();
  if (!window) {
    state.SkipWithError("no window");
    return;
  }
  std::vector<window::Texture> textures;
  for (int i = 0; i < state.range(0); ++i) {
    auto made = window->textures().create(kWidth, kHeight, window::PixelFormat::Bgra,
                                          window::Filter::Linear);
    if (!made) {
      state.SkipWithError(made.error().text().c_str());
      return;
    }
    textures.push_back(*made);
  }
  const auto bytes = frame_bytes();
  const std::size_t stride = static_cast<std::size_t>(kWidth) * 4;
  for (auto _ : state) {
    for (const window::Texture& t : textures) {
      for (int s = 0; s < kStrips; ++s) {
        const ByteView strip(bytes->data() + s * kStripRows * stride, kStripRows * stride);
        (void)window->textures().update_rows(t, s * kStripRows, kStripRows,
                                             window::PixelFormat::Bgra, strip, stride);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * kWidth * kHeight * 4);
}

// Frames the window draws in one second with the application state and nothing changing:
// on the list of computers (argument 0), and on the desk with a computer focused once its
// shortcut hint has gone (1).
void BM_IdleFramesPerSecond(benchmark::State& state) {
  auto window = open_window();
  if (!window) {
    state.SkipWithError("no window");
    return;
  }
  const look::Fonts fonts = look::install_fonts();
  std::vector<BenchLink*> links;
  auto app = bench_app(2, links);
  app->use_fonts(fonts);
  if (state.range(0) == 1) {
    app->focus_machine(0, Clock::now() - std::chrono::seconds(10));
    app->focus_change.reset();
  }
  for (auto _ : state) {
    const std::uint64_t before = window->frames();
    std::thread closer([handle = window->handle()] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      handle.send(window::Command::close());
    });
    auto ran = window->run(*app);
    closer.join();
    if (!ran) state.SkipWithError(ran.error().text().c_str());
    state.counters["frames_per_second"] = static_cast<double>(window->frames() - before);
  }
}

const bool registered = [] {
  if (std::getenv("DISPLAY")) {
    benchmark::RegisterBenchmark("BM_PumpFrameToTextures", BM_PumpFrameToTextures)
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PumpFloorUpload", BM_PumpFloorUpload)
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_IdleFramesPerSecond", BM_IdleFramesPerSecond)
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
