// The desk in a real window: the program's desk scenes as pictures, and keys typed on a
// real keyboard (XTest) reaching demo computers, with the window's Ctrl+Alt shortcuts.
#include <gtest/gtest.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/window/image.hpp"
#include "platform/window/window.hpp"
#include "tests/viewer/process.hpp"
#include "tools/eventually.hpp"
#include "tools/graphics_driver.hpp"
#include "tools/scratch_folder.hpp"
#include "tools/x_recorder.hpp"
#include "tools/x_server.hpp"
#include "viewer/app/app.hpp"
#include "viewer/desk_layout.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/shortcuts.hpp"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};
// The demo screen's flat fills (2880 by 1800): its background, and the inside of its
// editor window to the right of the text.
constexpr Rgb kDemoBackground{46, 74, 98}, kDemoEditor{30, 32, 38};
constexpr Rgb kBackground{kDeskBackground.r, kDeskBackground.g, kDeskBackground.b};
constexpr Rgb kDivider{kSlate.r, kSlate.g, kSlate.b};

// The pixel at (x, y) is within a few steps of `want` (pictures travel as video).
::testing::AssertionResult near(const window::Image& image, int x, int y, Rgb want) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  const Rgb got{image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
  if (std::abs(got.r - want.r) <= 8 && std::abs(got.g - want.g) <= 8 &&
      std::abs(got.b - want.b) <= 8) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "(" << x << ", " << y << ") is " << got.r << "," << got.g << "," << got.b << ", not "
         << want.r << "," << want.g << "," << want.b;
}

// A point of a 16:10 picture fitted into the area, at fractions of its size.
std::pair<int, int> in_picture(const draw::Rect& area, float fx, float fy) {
  const draw::Rect p = fit_picture(area, 2880, 1800);
  return {static_cast<int>(p.left + fx * p.width()), static_cast<int>(p.top + fy * p.height())};
}

void expect_picture(const window::Image& shot, const draw::Rect& area) {
  const auto [bx, by] = in_picture(area, 0.05f, 0.5f);
  EXPECT_TRUE(near(shot, bx, by, kDemoBackground));
  const auto [ex, ey] = in_picture(area, 0.85f, 0.6f);
  EXPECT_TRUE(near(shot, ex, ey, kDemoEditor));
}

window::Image screenshot(const std::vector<std::string>& scene) {
  qm::testing::ScratchFolder scratch;
  const auto shot = scratch / "shot.png";
  std::vector<std::string> args = {"--demo", "2", "--screenshot", shot.string()};
  args.insert(args.end(), scene.begin(), scene.end());
  auto ran =
      testing::run(testing::kProgram, args, testing::program_env(scratch.path()), scratch.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto picture = window::load_png(shot);
  EXPECT_TRUE(picture) << picture.error().text();
  return picture ? *picture : window::Image{};
}

// The pointer to the screen's far corner, away from the window (which opens centred), so
// that nothing is hovered and the keyboard does not follow the mouse.
void warp_pointer_away(int width, int height) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(width - 1),
                   static_cast<std::int16_t>(height - 1));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

TEST(X11DeskScenes, FocusAndSplitDrawTheScreensOnTheDesk) {
  qm::testing::XServer server(1600, 1000);
  if (!server.ok()) GTEST_SKIP() << "no private X server";
  warp_pointer_away(1600, 1000);

  const window::Image focus = screenshot({"--show", "focus", "--size", "900x600"});
  ASSERT_EQ(focus.width, 900);
  const draw::Rect desk{0, kDeskBarHeight, 900, 600};
  EXPECT_TRUE(near(focus, 450, 24, kBackground));  // the bar
  EXPECT_TRUE(near(focus, 3, 300, kBackground));   // beside the picture
  expect_picture(focus, desk);

  const window::Image split = screenshot({"--show", "split", "--size", "1000x700"});
  ASSERT_EQ(split.width, 1000);
  const SplitPanes panes = split_panes({0, kDeskBarHeight, 1000, 700}, 0.5f);
  EXPECT_TRUE(near(split, 500, 400, kDivider));
  for (const draw::Rect& pane : {panes.left, panes.right}) {
    const draw::Rect area = computer_area(pane, true, false);
    const int x = static_cast<int>((pane.left + pane.right) / 2);
    EXPECT_TRUE(near(split, x, static_cast<int>(area.top) + 20, kBackground));
    expect_picture(split, area);
  }
}

// The application with the desk's state copied out for the typing thread after each frame.
class Watched : public window::App {
 public:
  explicit Watched(ViewerApp& app) : app_(app) {}
  void update(window::Frame& frame) override {
    app_.update(frame);
    if (stop) frame.handle.send(window::Command::close());
  }
  void draw(window::Frame& frame) override {
    app_.draw(frame);
    window_focused = frame.input.focused;
    focused = app_.focused ? static_cast<int>(*app_.focused) : -1;
    split = app_.split ? static_cast<int>(app_.split->right) : -1;
    bool all = !app_.machines.empty();
    for (Machine& m : app_.machines) {
      std::scoped_lock lock(m.link->guarded().mutex);
      const auto& shared = m.link->guarded().shared;
      all = all && shared.status == connection::Status::Connected && shared.state.control_allowed;
    }
    controlled = all;
  }
  std::atomic<bool> stop{false}, window_focused{false}, controlled{false};
  std::atomic<int> focused{-1}, split{-1};

 private:
  ViewerApp& app_;
};

// The keys a demo computer recorded, without Ctrl and Alt: those of a shortcut reach it as
// they go down, before the window knows a shortcut follows.
std::vector<InputEvent> typed_keys(agent::Agent& agent) {
  std::vector<InputEvent> keys;
  for (InputEvent& e : agent.demo_inputs()) {
    const auto* key = std::get_if<InputEvent::Key>(&e.value);
    if (key && key->code != "Control" && key->code != "Alt") keys.push_back(std::move(e));
  }
  return keys;
}

TEST(X11DeskKeys, KeysReachTheDemoComputerAndShortcutsFocusSplitAndGoBack) {
  qm::testing::XServer server(1280, 800);
  if (!server.ok()) GTEST_SKIP() << "no private X server";
  qm::testing::prepare_test_graphics();
  qm::testing::XRecorder keyboard;
  ASSERT_TRUE(keyboard.ready());
  warp_pointer_away(1280, 800);

  window::Options options;
  options.width = 900;
  options.height = 600;
  options.title = "desk keys";
  auto window = window::Window::open(options);
  ASSERT_TRUE(window) << window.error().text();
  const window::Handle handle = (*window)->handle();
  look::Fonts fonts = look::install_fonts();
  StartOptions start;
  start.demo = 2;
  auto app = ViewerApp::create(std::move(start), handle);
  ASSERT_TRUE(app) << app.error().text();
  (*app)->use_fonts(fonts);
  Watched watched(**app);

  std::thread typist([&] {
    auto until = [&](const std::function<bool()>& condition) {
      return qm::testing::eventually_drawn(handle, condition);
    };
    xcb_connection_t* c = keyboard.connection();
    auto stroke = [&](std::vector<std::uint32_t> keysyms) {
      for (bool down : {true, false}) {
        for (std::size_t i = 0; i < keysyms.size(); ++i) {
          const std::uint32_t sym = down ? keysyms[i] : keysyms[keysyms.size() - 1 - i];
          xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                              keyboard.keycode_of(sym).value_or(0), XCB_CURRENT_TIME, XCB_NONE, 0,
                              0, 0);
          keyboard.sync();
          std::this_thread::sleep_for(5ms);
        }
      }
    };
    const std::vector<std::uint32_t> ctrl_alt = {XKB_KEY_Control_L, XKB_KEY_Alt_L};
    auto with_ctrl_alt = [&](std::uint32_t sym) {
      auto keys = ctrl_alt;
      keys.push_back(sym);
      stroke(keys);
    };
    if (!qm::testing::focus_window(c, "desk keys") ||
        !until([&] { return watched.window_focused.load() && watched.controlled.load(); })) {
      ADD_FAILURE() << "the window never had the focus, or the demo computers no control";
    } else {
      with_ctrl_alt(XKB_KEY_2);
      EXPECT_TRUE(until([&] { return watched.focused == 1; }));
      stroke({XKB_KEY_Shift_L, XKB_KEY_a});
      stroke({XKB_KEY_Escape});
      // Typed keys first reach the computer, as a person's would before the next shortcut.
      EXPECT_TRUE(until([&] { return typed_keys(*(*app)->demo->agents[1]).size() >= 6; }));
      with_ctrl_alt(XKB_KEY_s);
      EXPECT_TRUE(until([&] { return watched.split == 0; }));
      with_ctrl_alt(XKB_KEY_0);
      EXPECT_TRUE(until([&] { return watched.focused == -1 && watched.split == -1; }));
    }
    watched.stop = true;
    handle.request_repaint();
  });
  ASSERT_TRUE((*window)->run(watched));
  typist.join();

  // What the second demo computer recorded, once it has all arrived.
  std::vector<InputEvent> keys;
  EXPECT_TRUE(qm::testing::eventually([&] {
    keys = typed_keys(*(*app)->demo->agents[1]);
    return keys.size() >= 6;
  }));
  using K = InputEvent::Key;
  EXPECT_EQ(keys,
            (std::vector<InputEvent>{K{"Shift", true}, K{"A", true}, K{"A", false},
                                     K{"Shift", false}, K{"Escape", true}, K{"Escape", false}}));
  // The first computer never saw a key: the shortcuts stayed with the window.
  for (const InputEvent& e : (*app)->demo->agents[0]->demo_inputs()) {
    EXPECT_FALSE(std::holds_alternative<InputEvent::Key>(e.value));
  }
  stop_key_tap();
}

}  // namespace
}  // namespace qm::viewer
