#pragma once

// A window of the test's own that covers the whole X screen, holds the input focus and
// records the keyboard and pointer events that reach it. Header only: the test programs
// that use it link xcb through the platform library.

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace qm::testing {

struct XEvent {
  std::uint8_t type;    // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY, ...
  std::uint8_t detail;  // keycode or button
  std::uint16_t state;  // modifier and button mask at the event
  std::int16_t x;       // root position
  std::int16_t y;
};

class XRecorder {
 public:
  XRecorder() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_.get())) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data;
    window_ = xcb_generate_id(conn_.get());
    std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                     XCB_EVENT_MASK_POINTER_MOTION |
                                     XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_.get(), window_);
    xcb_flush(conn_.get());
    // Focus can only go to a viewable window: wait until it is mapped.
    while (auto* e = wait_raw(std::chrono::seconds(10))) {
      bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(e);
      if (mapped) break;
    }
    xcb_set_input_focus(conn_.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    sync();
    ready_ = true;
  }

  bool ready() const { return ready_; }
  xcb_connection_t* connection() const { return conn_.get(); }
  xcb_screen_t* screen() const { return screen_; }

  // The next keyboard or pointer event, waiting at most `timeout`.
  std::optional<XEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> e(wait_raw(left), &std::free);
      if (!e) return std::nullopt;
      std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
          type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
        // Key, button and motion events share one layout.
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e.get());
        return XEvent{type, k->detail, k->state, k->root_x, k->root_y};
      }
    }
  }

  // The next event of this type, skipping others (pointer motion, mostly).
  std::optional<XEvent> next_of(std::uint8_t type,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (e->type == type) return e;
    }
    return std::nullopt;
  }

  // Every event that arrives until the server has handled our own requests so far (and so,
  // once the injector has synced, everything it injected).
  std::vector<XEvent> drain() {
    sync();
    std::vector<XEvent> events;
    while (auto e = next(std::chrono::milliseconds(200))) events.push_back(*e);
    return events;
  }

  // The keysyms of a keycode in the server's core map, as it stands now.
  std::vector<std::uint32_t> keysyms(std::uint8_t keycode) {
    auto* reply = xcb_get_keyboard_mapping_reply(
        conn_.get(), xcb_get_keyboard_mapping(conn_.get(), keycode, 1), nullptr);
    std::vector<std::uint32_t> syms;
    if (!reply) return syms;
    const xcb_keysym_t* p = xcb_get_keyboard_mapping_keysyms(reply);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply); ++i) syms.push_back(p[i]);
    std::free(reply);
    while (!syms.empty() && syms.back() == 0) syms.pop_back();
    return syms;
  }

  // The first keycode whose first keysym is this one.
  std::optional<std::uint8_t> keycode_of(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_.get());
    for (int kc = setup->min_keycode; kc <= setup->max_keycode; ++kc) {
      auto syms = keysyms(static_cast<std::uint8_t>(kc));
      if (!syms.empty() && syms[0] == keysym) return static_cast<std::uint8_t>(kc);
    }
    return std::nullopt;
  }

  std::pair<int, int> pointer() {
    auto* reply = xcb_query_pointer_reply(conn_.get(),
                                          xcb_query_pointer(conn_.get(), screen_->root), nullptr);
    if (!reply) return {-1, -1};
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

  void sync() {
    std::free(xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr));
  }

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };

  xcb_generic_event_t* wait_raw(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto* e = xcb_poll_for_event(conn_.get())) return e;
      if (xcb_connection_has_error(conn_.get())) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd pfd{xcb_get_file_descriptor(conn_.get()), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

  std::unique_ptr<xcb_connection_t, Disconnect> conn_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  bool ready_ = false;
};

}  // namespace qm::testing
