// The window layer against a real X server: on-demand frames, repaints from other threads,
// window commands and textures read back from the graphics driver.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include "platform/window/window.hpp"
#include "tools/eventually.hpp"
#include "tools/graphics_driver.hpp"

namespace qm::window {
namespace {

using namespace std::chrono_literals;

// Lets a test supply its frame callbacks as lambdas. Both start as functions that do nothing,
// because calling an empty `std::function` would throw in tests that set only one.
class Hooks : public App {
 public:
  std::function<void(Frame&)> on_update = [](Frame&) {};
  std::function<void(Frame&)> on_draw = [](Frame&) {};
  void update(Frame& frame) override { on_update(frame); }
  void draw(Frame& frame) override { on_draw(frame); }
};

using testing::eventually;

// Opens a new 320 by 200 window for each test. A skip or a fatal failure in SetUp keeps the test
// body from running, so the bodies can use `window` without checking it.
class X11Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    testing::prepare_test_graphics();
    Options options;
    options.width = 320;
    options.height = 200;
    auto opened = Window::open(options);
    ASSERT_TRUE(opened) << opened.error().text();
    window = std::move(*opened);
  }
  std::unique_ptr<Window> window;
};

TEST_F(X11Window, IdleLoopSleepsUntilARepaintFromAnotherThreadWakesIt) {
  Hooks app;
  std::vector<std::string> order;
  // Atomic because the loop's draw callback raises it while the other thread polls it. `order`
  // needs no lock, as it is read only after the run has returned.
  std::atomic<int> draws{0};
  app.on_update = [&](Frame&) { order.push_back("update"); };
  app.on_draw = [&](Frame&) {
    order.push_back("draw");
    ++draws;
  };
  Handle handle = window->handle();
  // The locals are captured by reference, which holds because the thread is joined before they go
  // out of scope.
  std::thread other([&, handle] {
    // Each time the loop has gone idle, a repaint request brings a frame.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(eventually([&] { return window->idle(); }));
      // Counted once the loop is idle and before the request, so an earlier frame can't pass for
      // the requested one.
      const int before = draws.load();
      handle.request_repaint();
      EXPECT_TRUE(eventually([&] { return draws.load() > before; }));
    }
    handle.send(Command::close());
  });
  ASSERT_TRUE(window->run(app));
  other.join();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "update");
  EXPECT_EQ(order[1], "draw");
  // A handle outliving its window does nothing.
  window.reset();
  handle.request_repaint();
  handle.send(Command::focus());
}

TEST_F(X11Window, RepaintAfterADelayWakesTheIdleLoop) {
  Hooks app;
  std::atomic<int> draws{0};
  app.on_draw = [&](Frame&) { ++draws; };
  Handle handle = window->handle();
  // Written by the other thread and read only after the join.
  std::chrono::steady_clock::duration gap{};
  std::thread other([&, handle] {
    EXPECT_TRUE(eventually([&] { return window->idle(); }));
    const int before = draws.load();
    // Taken before the request, so the measured gap includes the whole delay and can't come out
    // short of 150 ms because of a late start.
    const auto asked = std::chrono::steady_clock::now();
    handle.request_repaint_after(150ms);
    EXPECT_TRUE(eventually([&] { return draws.load() > before; }));
    gap = std::chrono::steady_clock::now() - asked;
    handle.send(Command::close());
  });
  ASSERT_TRUE(window->run(app));
  other.join();
  EXPECT_GE(gap, 150ms);
}

TEST_F(X11Window, CloseRequestCanBeCancelledByTheFrame) {
  Hooks app;
  int requests = 0;
  // Frames without a close request push a quit event, and a later frame then sees
  // `close_requested`. The first request is cancelled, so the loop goes on and the next plain
  // frame pushes another quit. That one is left standing and ends the run, with `requests` at 2.
  app.on_draw = [&](Frame& frame) {
    if (frame.input.close_requested) {
      // The first request is turned down (as when closing only minimises); the second holds.
      if (++requests == 1) frame.handle.send(Command::cancel_close());
    } else {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  ASSERT_TRUE(window->run(app));
  EXPECT_EQ(requests, 2);
}

TEST_F(X11Window, FullScreenStateFollowsTheCommands) {
  Hooks app;
  std::vector<bool> seen;
  // Each frame records the state before it sends the next command, so a command shows one entry
  // later: false, then true after the first command, then false after the second. The third frame
  // closes.
  app.on_update = [&](Frame& frame) {
    seen.push_back(frame.input.fullscreen);
    if (seen.size() == 1) frame.handle.send(Command::fullscreen(true));
    if (seen.size() == 2) frame.handle.send(Command::fullscreen(false));
    if (seen.size() == 3) frame.handle.send(Command::close());
    // Frames come on demand, so each one asks for the next instead of relying on the window change
    // to bring it.
    frame.request_repaint();
  };
  ASSERT_TRUE(window->run(app));
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

TEST_F(X11Window, PartialTextureUpdateReadsBack) {
  constexpr int kWidth = 64, kHeight = 48;
  Bytes blue(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < blue.size(); i += 4) {
    blue[i] = 0, blue[i + 1] = 0, blue[i + 2] = 255, blue[i + 3] = 255;  // RGBA blue
  }
  auto texture =
      window->textures().create(kWidth, kHeight, PixelFormat::Rgba, Filter::Linear, blue, "probe");
  ASSERT_TRUE(texture) << texture.error().text();
  // Rows 10..13 from a BGRA picture whose rows are padded to 80 pixels: red.
  const std::size_t stride = 80 * 4;
  Bytes strip(stride * 4, 0);
  for (int row = 0; row < 4; ++row) {
    for (int x = 0; x < kWidth; ++x) {
      auto* p = &strip[row * stride + x * 4];
      // The same four bytes mean blue in RGBA, so an update that ignored the pixel format would
      // leave these rows looking unchanged.
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;  // BGRA red
    }
  }
  ASSERT_TRUE(window->textures().update_rows(*texture, 10, 4, PixelFormat::Bgra, strip, stride));
  auto image = window->textures().read(*texture);
  ASSERT_TRUE(image) << image.error().text();
  const Image::Pixel red{255, 0, 0, 255}, blue_pixel{0, 0, 255, 255};
  // Rows 9 and 14 lie just outside the updated range of 10 to 13; 0 and 47 are the texture's first
  // and last rows.
  for (int y : {0, 9, 14, 47}) EXPECT_EQ(image->at(5, y), blue_pixel) << y;
  for (int y : {10, 13}) {
    EXPECT_EQ(image->at(0, y), red) << y;
    EXPECT_EQ(image->at(kWidth - 1, y), red) << y;
  }
  EXPECT_EQ(window->textures().find("probe")->id, texture->id);

  // Rows outside the texture, short buffers and small strides are refused, not written.
  struct Bad {
    int first, rows;
    std::size_t bytes, stride;
  };
  // In order: rows 46 to 49 run past the height of 48; the first row is negative; 960 bytes are
  // too few for four rows, which need at least 3 * 320 + 256 = 1216; a stride of 200 is below the
  // 256 bytes of a row; and the first row plus the count would overflow an int, so a plain sum
  // can't be trusted to catch it.
  for (const Bad& bad : {Bad{46, 4, stride * 4, stride}, Bad{-1, 2, stride * 2, stride},
                         Bad{0, 4, stride * 3, stride}, Bad{0, 1, 200, 200},
                         Bad{std::numeric_limits<int>::max() - 1, 4, stride * 4, stride}}) {
    Bytes data(bad.bytes);
    EXPECT_FALSE(window->textures().update_rows(*texture, bad.first, bad.rows, PixelFormat::Rgba,
                                                data, bad.stride));
  }
  // `texture` itself still holds the old id afterwards, so the last read checks that a stale id is
  // refused as well as the name.
  window->textures().destroy(*texture);
  EXPECT_FALSE(window->textures().find("probe"));
  EXPECT_FALSE(window->textures().read(*texture));
}

TEST_F(X11Window, ScreenshotOfAClearedFrameArrivesAsAnEventAndAFile) {
  Hooks app;
  const auto path =
      std::filesystem::temp_directory_path() / ("qm-window-" + std::to_string(getpid()) + ".png");
  std::string error = "none";
  int frames = 0;
  app.on_draw = [&](Frame& frame) {
    // Asked for once, on the first frame. The answer comes as an event in a frame's input, and
    // only that event closes the window.
    if (++frames == 1) frame.handle.send(Command::screenshot(path.string()));
    for (const auto& event : frame.input.events) {
      if (auto* taken = std::get_if<ScreenshotTaken>(&event)) {
        error = taken->error;
        frame.handle.send(Command::close());
      }
    }
  };
  ASSERT_TRUE(window->run(app));
  EXPECT_EQ(error, "");
  auto image = load_png(path);
  // Removed before the assertions, so a picture that fails to load doesn't leave its file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->height, 200);
  EXPECT_EQ(image->at(160, 100), (Image::Pixel{0, 0, 0, 255}));  // the clear colour
}

}  // namespace
}  // namespace qm::window

namespace qm::window {
namespace {

// Puts a key event straight into SDL's queue, with no real keyboard involved. The modifiers travel
// inside the event, so each call states its own and no modifier key has to be pressed first. SDL
// copies the event, so the local one may go.
void push_key(SDL_Keycode sym, SDL_Scancode code, bool down, std::uint16_t mod,
              bool repeat = false) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.repeat = repeat;
  event.key.keysym.sym = sym;
  event.key.keysym.scancode = code;
  event.key.keysym.mod = mod;
  SDL_PushEvent(&event);
}

// The first frame queues all the input at once, and this and later frames gather whatever the
// window layer made of it. The events are sorted by type only after the run has ended.
TEST_F(X11Window, KeysBecomeKeyEventsAndClipboardShortcutsBecomeCopyCutPaste) {
  ASSERT_EQ(SDL_SetClipboardText("from the clipboard"), 0);
  Hooks app;
  std::vector<Event> seen;
  std::vector<std::string> dropped;
  int frames = 0;
  app.on_draw = [&](Frame& frame) {
    seen.insert(seen.end(), frame.input.events.begin(), frame.input.events.end());
    dropped.insert(dropped.end(), frame.input.dropped_files.begin(),
                   frame.input.dropped_files.end());
    // Pushed only once; repeating it on later frames would upset the exact counts below.
    if (++frames == 1) {
      push_key(SDLK_a, SDL_SCANCODE_A, true, KMOD_LSHIFT);
      // The same press again, marked as a repeat, must stay a key event with its flag set.
      push_key(SDLK_a, SDL_SCANCODE_A, true, KMOD_LSHIFT, true);
      push_key(SDLK_a, SDL_SCANCODE_A, false, KMOD_NONE);
      push_key(SDLK_c, SDL_SCANCODE_C, true, KMOD_LCTRL);
      // Uses the right Ctrl key where copy and paste use the left: either side makes a shortcut.
      push_key(SDLK_x, SDL_SCANCODE_X, true, KMOD_RCTRL);
      push_key(SDLK_v, SDL_SCANCODE_V, true, KMOD_LCTRL);
      push_key(SDLK_c, SDL_SCANCODE_C, true, KMOD_LCTRL | KMOD_LALT);  // not a copy
      SDL_Event text{};  // dropped text is no file, but its copy is ours to free
      text.type = SDL_DROPTEXT;
      text.drop.file = SDL_strdup("dragged words");
      SDL_PushEvent(&text);
      SDL_Event drop{};
      drop.type = SDL_DROPFILE;
      // The receiver of a drop event frees the name with SDL's allocator, so it can't be a plain
      // literal.
      drop.drop.file = SDL_strdup("/tmp/report.pdf");
      SDL_PushEvent(&drop);
      // The wheel goes in last as an end marker. The queue keeps its order, so once a wheel is the
      // newest event seen, everything pushed before it has been handled.
      SDL_Event wheel{};
      wheel.type = SDL_MOUSEWHEEL;
      wheel.wheel.preciseY = 2;
      wheel.wheel.y = 2;
      wheel.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
      SDL_PushEvent(&wheel);
    } else if (!seen.empty() && std::holds_alternative<Wheel>(seen.back())) {
      frame.handle.send(Command::close());
    }
  };
  ASSERT_TRUE(window->run(app));
  std::vector<KeyEvent> keys;
  int copies = 0, cuts = 0;
  std::vector<std::string> pastes;
  for (const auto& event : seen) {
    if (auto* key = std::get_if<KeyEvent>(&event)) keys.push_back(*key);
    if (std::holds_alternative<CopyRequested>(event)) ++copies;
    if (std::holds_alternative<CutRequested>(event)) ++cuts;
    if (auto* paste = std::get_if<PasteRequested>(&event)) pastes.push_back(paste->text);
  }
  // Three events for the A key and four presses with Ctrl: a shortcut still arrives as a key event
  // beside its copy, cut or paste.
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[0].logical, 'a');
  EXPECT_EQ(keys[0].physical, 4);  // the HID usage of the A key
  EXPECT_TRUE(keys[0].pressed);
  EXPECT_FALSE(keys[0].repeat);
  // The left Shift that was pushed is reported as plain Shift, without its side.
  EXPECT_EQ(keys[0].modifiers, kShift);
  EXPECT_TRUE(keys[1].repeat);
  EXPECT_FALSE(keys[2].pressed);
  EXPECT_EQ(keys[6].modifiers, kCtrl | kAlt);
  // C was pressed twice with Ctrl, but the press that also held Alt doesn't count.
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(pastes, std::vector<std::string>{"from the clipboard"});
  // Only the file is listed; the dragged words are absent.
  EXPECT_EQ(dropped, std::vector<std::string>{"/tmp/report.pdf"});
  const auto& wheel = std::get<Wheel>(seen.back());
  EXPECT_EQ(wheel.unit, WheelUnit::Line);
  EXPECT_FLOAT_EQ(wheel.dy, 2);
}

}  // namespace
}  // namespace qm::window
