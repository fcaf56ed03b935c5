/*
 * Wraps libxcb's C resources in owning C++ types: reply blocks are freed, and the connection
 * closed, when their holder goes. `Connection::open` finds the default screen and gives either a
 * connected object or a failure, so the other methods can use both members without checks. `atom`,
 * `atom_name` and `sync` each send one request and block for its reply, costing a round trip to
 * the server; a missing reply becomes a none value, an empty string or false.
 */
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace qm::xcb {

// xcb hands out replies and events as malloc'd blocks.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// One connection to the X server named by DISPLAY.
class Connection {
 public:
  static Result<Connection> open() {
    int screen_number = 0;
    xcb_connection_t* raw = xcb_connect(nullptr, &screen_number);
    // Owned before the error check, because xcb_connect returns an object even when it fails, and
    // that object must be disconnected too.
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn(raw);
    if (xcb_connection_has_error(raw)) return fail("can't open the X display");
    const xcb_setup_t* setup = xcb_get_setup(raw);
    auto it = xcb_setup_roots_iterator(setup);
    // With `screen_number` 1 this takes one step. A number beyond the list runs `rem` down to 0,
    // which the next check turns into a failure.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X display has no screen");
    return Connection(std::move(conn), it.data);
  }

  xcb_connection_t* get() const noexcept { return conn_.get(); }
  xcb_screen_t* screen() const noexcept { return screen_; }
  xcb_window_t root() const noexcept { return screen_->root; }
  bool broken() const noexcept { return xcb_connection_has_error(conn_.get()) != 0; }

  xcb_atom_t atom(std::string_view name) const {
    // The 0 lets the server create an atom that doesn't exist yet, so a new name isn't an error.
    auto cookie = xcb_intern_atom(get(), 0, static_cast<uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(get(), cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::string atom_name(xcb_atom_t atom) const {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(get(), xcb_get_atom_name(get(), atom), nullptr));
    if (!reply) return {};
    // The name in the reply has no terminating NUL, so its length must come from the reply as
    // well.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  // Waits until the server has handled every request sent so far.
  bool sync() const {
    // The server handles one connection's requests in order, so the answer to this small query
    // shows the earlier ones are done.
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr));
    return reply != nullptr;
  }

 private:
  Connection(std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn, xcb_screen_t* screen)
      : conn_(std::move(conn)), screen_(screen) {}
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn_;
  // Points into the setup data that `conn_` owns, so it is valid only as long as the connection;
  // moving the object keeps it valid.
  xcb_screen_t* screen_;
};

}  // namespace qm::xcb
