// Files dragged over the window: another X client plays the drag source and sends the
// drag-and-drop messages (XDND) that a file manager sends.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.hpp"
#include "tools/eventually.hpp"
#include "tools/graphics_driver.hpp"
#include "tools/x_server.hpp"

namespace qm::window {
namespace {

using namespace std::chrono_literals;

class DragApp : public App {
 public:
  void update(Frame& frame) override {
    files_over = frame.input.files_over;
    ++frames;
    if (stop) frame.handle.send(Command::close());
  }
  void draw(Frame&) override {}
  std::atomic<bool> files_over{false}, stop{false};
  std::atomic<int> frames{0};
};

// A drag source of our own on its own connection.
class Source {
 public:
  Source() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_flush(c_);
  }
  ~Source() { xcb_disconnect(c_); }
  xcb_connection_t* connection() const { return c_; }

  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // Sends one XDND message; the first word is always the source window.
  void send(xcb_window_t target, const char* type, std::uint32_t d1 = 0, std::uint32_t d2 = 0,
            std::uint32_t d3 = 0, std::uint32_t d4 = 0) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = target;
    event.type = atom(type);
    event.data.data32[0] = window_;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    event.data.data32[3] = d3;
    event.data.data32[4] = d4;
    xcb_send_event(c_, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }

  // Offers the types in the source's list instead of in the message.
  void set_type_list(const std::vector<xcb_atom_t>& types) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("XdndTypeList"), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(types.size()), types.data());
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

TEST(X11WindowDrag, FilesOverTheWindowFromEnterUntilLeaveOrDrop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  testing::prepare_test_graphics();
  Options options;
  options.width = 200;
  options.height = 150;
  options.title = "drag target";
  auto window = Window::open(options);
  ASSERT_TRUE(window) << window.error().text();
  const Handle handle = (*window)->handle();
  DragApp app;
  std::thread source_thread([&] {
    Source source;
    const std::uint32_t version = 5u << 24, more_types = 1;
    const xcb_atom_t uri_list = source.atom("text/uri-list"), plain = source.atom("text/plain");
    const xcb_window_t target = testing::wait_for_window(source.connection(), "drag target");
    if (!target) {
      ADD_FAILURE() << "the window never showed";
      app.stop = true;
      handle.request_repaint();
      return;
    }
    auto settles_at = [&](bool over) {
      // The drag's messages alone bring the frame that shows the change.
      return testing::eventually([&] { return app.files_over == over; });
    };
    source.send(target, "XdndEnter", version, uri_list, plain);
    source.send(target, "XdndPosition", 0, (20u << 16) | 20u, XCB_CURRENT_TIME,
                source.atom("XdndActionCopy"));
    EXPECT_TRUE(settles_at(true));
    source.send(target, "XdndLeave");
    EXPECT_TRUE(settles_at(false));

    // Text alone is no file: no veil.
    source.send(target, "XdndEnter", version, plain);
    source.send(target, "XdndPosition", 0, (20u << 16) | 20u, XCB_CURRENT_TIME,
                source.atom("XdndActionCopy"));
    std::this_thread::sleep_for(200ms);
    handle.request_repaint();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(app.files_over);
    source.send(target, "XdndLeave");

    // More than three types: the list is on the source window.
    source.set_type_list({plain, source.atom("UTF8_STRING"), source.atom("TEXT"), uri_list});
    source.send(target, "XdndEnter", version | more_types);
    EXPECT_TRUE(settles_at(true));
    source.send(target, "XdndDrop", 0, XCB_CURRENT_TIME);
    EXPECT_TRUE(settles_at(false));

    app.stop = true;
    handle.request_repaint();
  });
  ASSERT_TRUE((*window)->run(app));
  source_thread.join();
}

}  // namespace
}  // namespace qm::window
