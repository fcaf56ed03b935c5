// Keys typed on a real keyboard (XTest on an X server of the test's own) as the window
// reports them, turned into the wire's key names for a focused computer.
#include <gtest/gtest.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/window/window.hpp"
#include "tests/viewer/key_events.hpp"
#include "tools/eventually.hpp"
#include "tools/graphics_driver.hpp"
#include "tools/x_recorder.hpp"
#include "tools/x_server.hpp"
#include "viewer/forward_input.hpp"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;
using testing::keys::press;
using testing::keys::release;

// One thread types a fixed list of key strokes through XTest while the test's own thread runs the
// window, whose app gathers the events of each frame. Typing starts once the app reports the
// focus, and the window is told to close after the wait for the strokes ends. With the typing
// thread joined, the gathered events go through the shortcut reader and then, in one call, through
// the forwarder, whose messages must equal the expected list.
class Recording : public window::App {
 public:
  void update(window::Frame& frame) override {
    focused = frame.input.focused;
    std::lock_guard lock(mutex);
    // Points into this frame's own events, so it is not kept beyond the call. It stays null in a
    // frame without keys, which skips the modifier check below.
    const window::KeyEvent* last = nullptr;
    for (const auto& event : frame.input.events) {
      if (const auto* key = std::get_if<window::KeyEvent>(&event)) {
        // Presses and releases both count, so the total can be compared with the number of
        // strokes.
        ++keys;
        last = key;
      }
      events.push_back(event);
    }
    // The frame's modifier state is the one its last key left.
    if (last && last->modifiers != frame.input.modifiers) modifiers_follow_keys = false;
    if (stop) frame.handle.send(window::Command::close());
  }
  void draw(window::Frame&) override {}

  // Shared with the typing thread without the mutex; events and keys are touched by both sides
  // only under it.
  std::atomic<bool> focused{false}, stop{false};
  std::mutex mutex;
  std::vector<window::Event> events;
  int keys = 0;
  bool modifiers_follow_keys = true;
};

TEST(X11DeskKeys, TypedKeysReachTheRemoteByNameAndCtrlVPastesOnce) {
  testing::XServer server(640, 480);
  if (!server.ok()) GTEST_SKIP() << "no private X server";
  testing::prepare_test_graphics();
  testing::XRecorder keyboard;  // for its connection and key map
  ASSERT_TRUE(keyboard.ready());
  struct Stroke {
    std::uint32_t keysym;
    bool down;
  };
  // The key at the keypad's 1 is KP_End first in the test's layout (Num Lock off).
  const std::vector<Stroke> strokes = {
      {XKB_KEY_Shift_L, true},    {XKB_KEY_a, true},           {XKB_KEY_a, false},
      {XKB_KEY_Shift_L, false},   {XKB_KEY_minus, true},       {XKB_KEY_minus, false},
      {XKB_KEY_apostrophe, true}, {XKB_KEY_apostrophe, false}, {XKB_KEY_KP_End, true},
      {XKB_KEY_KP_End, false},    {XKB_KEY_Left, true},        {XKB_KEY_Left, false},
      {XKB_KEY_F5, true},         {XKB_KEY_F5, false},         {XKB_KEY_Control_L, true},
      {XKB_KEY_v, true},          {XKB_KEY_v, false},          {XKB_KEY_Control_L, false},
      {XKB_KEY_Control_L, true},  {XKB_KEY_Alt_L, true},       {XKB_KEY_3, true},
      {XKB_KEY_3, false},         {XKB_KEY_Alt_L, false},      {XKB_KEY_Control_L, false},
  };
  // Key codes are looked up before the thread exists, so a missing key can end the test here with
  // no thread left to join.
  std::vector<std::uint8_t> codes;
  for (const Stroke& s : strokes) {
    const auto code = keyboard.keycode_of(s.keysym);
    ASSERT_TRUE(code) << "no key for " << s.keysym;
    codes.push_back(*code);
  }

  window::Options options;
  options.width = 320;
  options.height = 200;
  options.title = "keys test";
  auto window = window::Window::open(options);
  ASSERT_TRUE(window) << window.error().text();
  const window::Handle handle = (*window)->handle();
  Recording app;
  std::thread typist([&] {
    auto until = [&](const std::function<bool()>& condition) {
      return testing::eventually_drawn(handle, condition);
    };
    xcb_connection_t* c = keyboard.connection();
    if (!testing::focus_window(c, "keys test") || !until([&] { return app.focused.load(); })) {
      ADD_FAILURE() << "the window never had the focus";
      // Without this the run loop on the test's thread would go on waiting for a close.
      app.stop = true;
      handle.request_repaint();
      return;
    }
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      xcb_test_fake_input(c, strokes[i].down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes[i],
                          XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      // A release and a press of one key within the same millisecond look like the
      // keyboard's own repeat to the window's toolkit.
      keyboard.sync();
      std::this_thread::sleep_for(5ms);
    }
    // An expectation rather than an assertion: after a timeout the lines below must still run to
    // close the window.
    EXPECT_TRUE(until([&] {
      std::lock_guard lock(app.mutex);
      return app.keys >= static_cast<int>(strokes.size());
    }));
    // Set before the repaint is asked for, so that the frame it brings sees the flag and sends the
    // close.
    app.stop = true;
    handle.request_repaint();
  });
  ASSERT_TRUE((*window)->run(app));
  typist.join();

  std::lock_guard lock(app.mutex);
  EXPECT_TRUE(app.modifiers_follow_keys);
  // Ctrl+Alt+3 is the shortcut among the strokes. The forwarder is given the same events and is
  // still expected to send the 3.
  EXPECT_EQ(desk_shortcut_key(app.events), "3");
  DeskInput desk;
  std::string clipboard;
  const auto sent =
      forward_input(desk, {true, true, "linux", {}, {}}, app.events, clipboard, nullptr);
  // The whole list must match in order and number: 24 strokes give 24 messages. Letters are named
  // in capitals with or without Shift, the keypad key arrives as 1, and Ctrl+V adds nothing beyond
  // its four key messages.
  std::vector<ViewerMessage> want;
  for (const InputEvent& e :
       {press("Shift"), press("A"),      release("A"),       release("Shift"),  press("-"),
        release("-"),   press("'"),      release("'"),       press("1"),        release("1"),
        press("Left"),  release("Left"), press("F5"),        release("F5"),     press("Control"),
        press("V"),     release("V"),    release("Control"), press("Control"),  press("Alt"),
        press("3"),     release("3"),    release("Alt"),     release("Control")}) {
    want.emplace_back(ViewerMessage::Input{e});
  }
  EXPECT_EQ(sent.messages, want);
}

}  // namespace
}  // namespace qm::viewer
