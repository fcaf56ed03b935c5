// System shortcuts under a real X server: while capture is on the window holds the keyboard,
// so a combination the desktop has bound reaches the focused computer's queue instead of the
// desktop, and no other client can take the keyboard; once capture is off, or the window
// loses the focus, the keyboard is free again.
#include <gtest/gtest.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/window/window.hpp"
#include "tools/eventually.hpp"
#include "tools/graphics_driver.hpp"
#include "tools/x_recorder.hpp"
#include "tools/x_server.hpp"
#include "viewer/forward_input.hpp"
#include "viewer/shortcuts.hpp"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;

// The window's side: capture as the test asks, the keyboard grab kept in step, and what
// reached the window and the queue.
class CaptureApp : public window::App {
 public:
  void update(window::Frame& frame) override {
    if (!started) {
      start_key_tap(frame.handle);
      started = true;
    }
    set_capture(want_capture, frame);
    focused = frame.input.focused;
    grabbed = frame.input.keyboard_grabbed;
    std::lock_guard lock(mutex);
    for (auto& s : take_shortcuts()) caught.push_back(std::move(s));
    for (const auto& event : frame.input.events) {
      if (const auto* key = std::get_if<window::KeyEvent>(&event)) keys.push_back(key->physical);
    }
    if (stop) frame.handle.send(window::Command::close());
  }
  void draw(window::Frame&) override {}

  std::atomic<bool> want_capture{false}, focused{false}, grabbed{false}, stop{false};
  bool started = false;
  std::mutex mutex;
  std::vector<Shortcut> caught;
  std::vector<std::int32_t> keys;  // positions of the keys the window saw
};

class X11ShortcutCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) GTEST_SKIP() << "no private X server";
    testing::prepare_test_graphics();
    stop_key_tap();
  }
  void TearDown() override { stop_key_tap(); }
  testing::XServer server{640, 480};
};

// Whether a client of its own could take the keyboard right now (it lets go at once).
bool keyboard_free() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* reply = xcb_grab_keyboard_reply(c,
                                        xcb_grab_keyboard(c, 1, screen->root, XCB_CURRENT_TIME,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                        nullptr);
  const bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  if (free) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_disconnect(c);
  return free;
}

TEST_F(X11ShortcutCapture, CombinationReachesTheQueueNotTheDesktopWhileCaptureIsOn) {
  // The desktop: it binds Tab with any modifiers on the root window, as a window manager
  // binds its program switcher.
  testing::XRecorder desktop;
  ASSERT_TRUE(desktop.ready());
  xcb_connection_t* c = desktop.connection();
  const auto super_key = desktop.keycode_of(XKB_KEY_Super_L);
  const auto tab = desktop.keycode_of(XKB_KEY_Tab);
  ASSERT_TRUE(super_key && tab);
  xcb_grab_key(c, 1, desktop.screen()->root, XCB_MOD_MASK_ANY, *tab, XCB_GRAB_MODE_ASYNC,
               XCB_GRAB_MODE_ASYNC);
  desktop.sync();
  auto super_tab = [&] {
    for (auto [type, code] : {std::pair{XCB_KEY_PRESS, *super_key},
                              {XCB_KEY_PRESS, *tab},
                              {XCB_KEY_RELEASE, *tab},
                              {XCB_KEY_RELEASE, *super_key}}) {
      xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    desktop.sync();
  };
  auto desktop_saw_tab = [&] {
    for (const auto& e : desktop.drain()) {
      if (e.type == XCB_KEY_PRESS && e.detail == *tab) return true;
    }
    return false;
  };

  window::Options options;
  options.width = 320;
  options.height = 200;
  options.title = "capture test";
  auto window = window::Window::open(options);
  ASSERT_TRUE(window) << window.error().text();
  const window::Handle handle = (*window)->handle();
  CaptureApp app;
  std::thread user([&] {
    auto until = [&](const std::function<bool()>& condition) {
      return testing::eventually_drawn(handle, condition);
    };
    if (!testing::focus_window(c, "capture test") || !until([&] { return app.focused.load(); })) {
      ADD_FAILURE() << "the window never had the focus";
      app.stop = true;
      handle.request_repaint();
      return;
    }

    // Capture on: the window holds the keyboard and the combination is queued.
    app.want_capture = true;
    EXPECT_TRUE(until([&] { return app.grabbed.load(); }));
    EXPECT_FALSE(keyboard_free());
    super_tab();
    EXPECT_TRUE(until([&] {
      std::lock_guard lock(app.mutex);
      return !app.caught.empty();
    }));
    EXPECT_FALSE(desktop_saw_tab());

    // Capture off: the keyboard is free and the desktop gets its shortcut again.
    app.want_capture = false;
    EXPECT_TRUE(until([&] { return !app.grabbed; }));
    EXPECT_TRUE(keyboard_free());
    super_tab();
    EXPECT_TRUE(desktop_saw_tab());

    // Losing the focus lets go as well, and the grab does not come back with the focus.
    app.want_capture = true;
    EXPECT_TRUE(until([&] { return app.grabbed.load(); }));
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, desktop.screen()->root, XCB_CURRENT_TIME);
    desktop.sync();
    EXPECT_TRUE(until([&] { return !app.focused && !app.grabbed; }));
    EXPECT_TRUE(keyboard_free());

    app.stop = true;
    handle.request_repaint();
  });
  ASSERT_TRUE((*window)->run(app));
  user.join();

  std::lock_guard lock(app.mutex);
  ASSERT_EQ(app.caught.size(), 1u);
  EXPECT_EQ(app.caught[0], (Shortcut{"Tab", kCommandOnly}));
  // The window saw Super, never the Tab that the queue took, press or release.
  EXPECT_EQ(std::count(app.keys.begin(), app.keys.end(), 43), 0);
  EXPECT_GE(std::count(app.keys.begin(), app.keys.end(), 227), 2);

  // What the focused computer receives for it, when it runs Linux.
  DeskInput desk;
  std::string clipboard;
  auto sent =
      forward_input(desk, {true, true, "linux", {}, {}}, {}, clipboard, [&] { return app.caught; });
  std::vector<ViewerMessage> want;
  for (auto [name, pressed] : {std::pair{"Alt", true},
                               {"Control", true},
                               {"Tab", true},
                               {"Tab", false},
                               {"Alt", false},
                               {"Control", false}}) {
    want.emplace_back(ViewerMessage::Input{InputEvent::Key{name, pressed}});
  }
  EXPECT_EQ(sent.messages, want);
}

}  // namespace
}  // namespace qm::viewer
