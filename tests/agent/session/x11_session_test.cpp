// A session on a real X server: the screen it captures and the input it injects.

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include "agent/capture/screens.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"
#include "tests/agent/session/session_support.hpp"
#include "tools/x_server.hpp"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::eventually;
using testing::Loop;
using testing::send;

using qm::testing::DesktopHost;

// A red window of our own that records the buttons pressed in it.
class RedWindow {
 public:
  // With null arguments xcb connects to the server named by the DISPLAY variable, so the test's X
  // server has to be running before a window is made.
  RedWindow(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h)
      : conn_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    // xcb reads these values in the order of the mask bits, not of the names in the call:
    // background pixel, override-redirect, then event mask. Override-redirect set to 1 keeps a
    // window manager from moving or framing the window, so its position stays exact.
    std::uint32_t values[] = {0xff0000, 1,
                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, window_);
    // Requests wait in a buffer until flushed. Without this the window might not appear while the
    // test waits for it.
    xcb_flush(conn_);
  }
  ~RedWindow() { xcb_disconnect(conn_); }

  // The window-relative position of the next button event of `wanted` type, if one comes in
  // time.
  std::optional<std::pair<int, int>> next(std::uint8_t wanted, std::chrono::seconds limit) {
    // Events of other types are taken off the queue and dropped, so a press has to be asked for
    // before its release.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (auto* e = xcb_poll_for_event(conn_)) {
        // The top bit only marks events sent by another client. Clearing it leaves the plain type.
        std::uint8_t type = e->response_type & 0x7f;
        if (type == wanted) {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          std::pair<int, int> at{b->event_x, b->event_y};
          // Events from xcb are allocated with malloc and belong to the caller. The position is
          // copied out first.
          std::free(e);
          return at;
        }
        std::free(e);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
};

TEST(X11Session, TheViewerSeesOurWindowAndItsClickLandsOnIt) {
  // Started first and so stopped last, after the window and the session that use it.
  qm::testing::XServer x(640, 480);
  ASSERT_TRUE(x.ok());
  RedWindow window(200, 120, 160, 100);
  auto host = std::make_shared<DesktopHost>();
  auto session = ViewerSession::create(host, "viewer-1");
  ASSERT_TRUE(send(*session, ViewerMessage::View{true, 640, std::nullopt, false, false}));
  Collector collector;
  // The callback holds a plain pointer. A shared one would keep the session alive inside the
  // collector, and the reset at the end would not destroy it.
  collector.on_frame(
      [s = session.get()](const FrameHeader& h) { (void)send(*s, ViewerMessage::Ack{h.seq}); });
  Loop loop(session, collector);

  // Paint every frame onto one picture until our window shows in it.
  Bytes shown(640 * 480 * 3);
  auto red_at = [&](int px, int py) {
    const std::uint8_t* p = &shown[(std::size_t(py) * 640 + px) * 3];
    // The limits are loose because JPEG does not bring back exact colours.
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
  };
  // Kept between polls, so each frame is decoded once and in order. A strip replaces only its own
  // rows, and the rest of the picture stays from earlier frames.
  std::size_t painted = 0;
  ASSERT_TRUE(eventually([&] {
    auto frames = collector.all<AgentMessage::Frame>();
    tjhandle tj = tjInitDecompress();
    for (; painted < frames.size(); ++painted) {
      const auto& r = frames[painted];
      const auto& h = std::get<AgentMessage::Frame>(r.message.value).header;
      if (h.width != 640 || h.height != 480) continue;
      std::size_t at = 0;
      for (const Strip& s : h.strips) {
        // The payload holds the strips' JPEGs one after another, so the read position moves on by
        // each length. The strip's y picks the target row, and a pitch of 0 means rows packed
        // without gaps, here 640 * 3 bytes.
        tjDecompress2(tj, r.payload.data() + at, s.len, shown.data() + std::size_t(s.y) * 640 * 3,
                      640, 0, s.height, TJPF_RGB, 0);
        at += s.len;
      }
    }
    tjDestroy(tj);
    // The window covers x 200 to 359 and y 120 to 219. The points are its middle, a spot just
    // inside its corner, and one spot five or so pixels beyond its left and right edges each.
    return red_at(280, 170) && red_at(205, 125) && !red_at(195, 170) && !red_at(365, 170);
  }));
  auto states = collector.all<AgentMessage::State>();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(std::get<AgentMessage::State>(states.back().message.value).state.control_allowed);

  // A click in the middle of the window as the viewer saw it.
  ASSERT_TRUE(
      send(*session, ViewerMessage::Input{InputEvent::MouseMove{280.0 / 640, 170.0 / 480}}));
  ASSERT_TRUE(
      send(*session, ViewerMessage::Input{InputEvent::MouseButton{MouseButton::Left, true}}));
  ASSERT_TRUE(
      send(*session, ViewerMessage::Input{InputEvent::MouseButton{MouseButton::Left, false}}));
  auto at = window.next(XCB_BUTTON_PRESS, 30s);
  ASSERT_TRUE(at);
  // The viewer sends fractions of the screen: 280 / 640 comes back as x 280, which is 80 inside a
  // window starting at 200, and y 170 is 50 below 120. Two pixels of rounding are allowed.
  EXPECT_NEAR(at->first, 80, 2);
  EXPECT_NEAR(at->second, 50, 2);
  ASSERT_TRUE(window.next(XCB_BUTTON_RELEASE, 30s));

  // A button still held when the session goes is let go.
  ASSERT_TRUE(
      send(*session, ViewerMessage::Input{InputEvent::MouseButton{MouseButton::Left, true}}));
  ASSERT_TRUE(window.next(XCB_BUTTON_PRESS, 30s));
  // No release is sent this time, so the one awaited below has to come from the session's own end.
  // The loop was given the session too and is closed before the test lets go of its pointer.
  loop.close();
  session.reset();
  EXPECT_TRUE(window.next(XCB_BUTTON_RELEASE, 30s));
}

}  // namespace
}  // namespace qm::session
