/*
 * Claims the selection for a 1x1 window and answers requests for its contents until destruction.
 * The constructor connects, turns the names into atoms, takes ownership, checks that it got it and
 * only then starts the thread, which from then on is alone in using the connection and contents_,
 * so neither needs a lock. For a type on offer answer() writes the data into a property of the
 * asking window before sending the notice. If the connection fails, no thread starts and ready()
 * stays false.
 */
#pragma once

// Another program on the X display that owns the CLIPBOARD selection with contents of the
// test's choosing (type name -> bytes), served from a thread of its own until it goes.
// Small contents only: no piecewise transfers. Header only, like x_recorder.hpp.

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class XClipboardOwner {
 public:
  explicit XClipboardOwner(std::map<std::string, std::string> contents)
      : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_.get())) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data;
    window_ = xcb_generate_id(conn_.get());
    // Never mapped; it exists because a selection needs a window as its owner.
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    for (auto& [name, bytes] : contents) contents_[atom(name)] = bytes;
    xcb_set_selection_owner(conn_.get(), window_, clipboard_, XCB_CURRENT_TIME);
    // Claiming a selection has no reply, so ask who owns it; the server handles the claim before
    // this question.
    auto* owner = xcb_get_selection_owner_reply(
        conn_.get(), xcb_get_selection_owner(conn_.get(), clipboard_), nullptr);
    ready_ = owner && owner->owner == window_;
    std::free(owner);
    thread_ = std::thread([this] { serve(); });
  }
  XClipboardOwner(const XClipboardOwner&) = delete;
  XClipboardOwner& operator=(const XClipboardOwner&) = delete;
  ~XClipboardOwner() {
    // The thread waits at most 50 ms between looks at this flag. Joining here lets it finish
    // before conn_ disconnects.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return ready_; }

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        conn_.get(),
        xcb_intern_atom(conn_.get(), 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }

  void serve() {
    while (!stop_ && !xcb_connection_has_error(conn_.get())) {
      pollfd pfd{xcb_get_file_descriptor(conn_.get()), POLLIN, 0};
      // The time limit lets stop_ be noticed, and also events xcb has already read into its own
      // queue, which poll() can't see.
      poll(&pfd, 1, 50);
      while (auto* e = xcb_poll_for_event(conn_.get())) {
        // The top bit marks events sent by another client, so it is masked off to compare types.
        if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST)
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        std::free(e);
      }
    }
  }

  void answer(const xcb_selection_request_event_t& r) {
    // Older clients may name no property; by convention the target's atom then serves as one.
    xcb_atom_t property = r.property ? r.property : r.target;
    bool ok = true;
    if (r.target == targets_) {
      // TARGETS asks which types are on offer; the list names TARGETS itself and then the test's
      // types.
      std::vector<xcb_atom_t> types = {targets_};
      for (auto& [type, bytes] : contents_) types.push_back(type);
      xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM,
                          32, static_cast<uint32_t>(types.size()), types.data());
    } else if (auto it = contents_.find(r.target); it != contents_.end()) {
      xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                          static_cast<uint32_t>(it->second.size()), it->second.data());
    } else {
      ok = false;
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    // A property of 0 tells the requestor that it gets nothing for this type.
    n.property = ok ? property : 0;
    xcb_send_event(conn_.get(), 0, r.requestor, 0, reinterpret_cast<const char*>(&n));
    xcb_flush(conn_.get());
  }

  std::unique_ptr<xcb_connection_t, Disconnect> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0;
  std::map<xcb_atom_t, std::string> contents_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qm::testing
