#pragma once

// X helpers for tests: a private server of a chosen size and a painter on its root window.
// Header-only so that only the test programs that use it need xcb.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/private_services.hpp"

namespace qm::testing {

// A private X server of a given size for tests that must own the whole screen.
class XServer : public PrivateDisplay {
 public:
  XServer(int width, int height) : PrivateDisplay({}, width, height) {}
  bool ok() const { return ready(); }
};

// Draws straight onto the root window of the X server in DISPLAY.
class XPainter {
 public:
  XPainter() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~XPainter() { xcb_disconnect(c_); }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  bool ok() const { return screen_ != nullptr; }

  // Maps a window of our own (not managed: override-redirect) and gives its id.
  xcb_window_t window(int x, int y, int width, int height) {
    xcb_window_t w = xcb_generate_id(c_);
    std::uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, w);
    sync();
    return w;
  }

  // Fills a rectangle with 0xRRGGBB (in `target`, by default the root window) and waits until
  // the server has done it.
  void fill(int x, int y, int width, int height, std::uint32_t rgb, xcb_window_t target = 0) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, target ? target : screen_->root, gc_, 1, &r);
    sync();
  }

  // Puts `width` × `height` pixels of 0x00RRGGBB words (rows packed) at (x, y) on the root
  // window, in pieces that fit the server's request limit, and waits until it has them.
  void put(int x, int y, int width, int height, const std::uint32_t* pixels) {
    const std::size_t limit = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    const int rows = std::max(1, static_cast<int>(limit / (std::size_t(width) * 4)));
    for (int top = 0; top < height; top += rows) {
      const int n = std::min(rows, height - top);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(n),
                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + top), 0, 24,
                    static_cast<std::uint32_t>(std::size_t(width) * n * 4),
                    reinterpret_cast<const std::uint8_t*>(pixels + std::size_t(top) * width));
    }
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// The first window straight under the root whose name (WM_NAME) is `title`, or 0: how a test
// finds the program's window to send it X messages or the focus.
inline xcb_window_t top_window_named(xcb_connection_t* c, const std::string& title) {
  xcb_window_t found = 0;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
  if (!tree) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* name = xcb_get_property_reply(
        c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    if (name && static_cast<std::size_t>(xcb_get_property_value_length(name)) == title.size() &&
        std::memcmp(xcb_get_property_value(name), title.data(), title.size()) == 0) {
      found = children[i];
    }
    std::free(name);
  }
  std::free(tree);
  return found;
}

// The same, waiting up to a generous time for the window to appear; 0 when it never does.
inline xcb_window_t wait_for_window(xcb_connection_t* c, const std::string& title) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (xcb_window_t found = top_window_named(c, title)) return found;
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Gives the input focus to the window with this title once it shows; false when it never
// does.
inline bool focus_window(xcb_connection_t* c, const std::string& title) {
  const xcb_window_t window = wait_for_window(c, title);
  if (!window) return false;
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return true;
}

// Runs a command and gives its exit status (for xrandr and the like).
inline int run_command(const std::string& command) {
  return std::system(command.c_str());
}

}  // namespace qm::testing
