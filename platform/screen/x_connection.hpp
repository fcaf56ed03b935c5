#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/result.hpp"

namespace qm::screen {

// One connection to the X server named by DISPLAY (or by `display` when given). Bound to the
// thread that uses it; movable, closed when dropped.
class XConnection {
 public:
  static Result<XConnection> open(const char* display = nullptr);

  xcb_connection_t* get() const { return connection_.get(); }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // Whether the server still answers (false after the server went away).
  bool alive() const { return xcb_connection_has_error(get()) == 0; }

 private:
  struct Close {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  XConnection(xcb_connection_t* c, xcb_screen_t* s) : connection_(c), screen_(s) {}
  std::unique_ptr<xcb_connection_t, Close> connection_;
  xcb_screen_t* screen_;
};

// A reply of xcb, freed when dropped.
template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XReply<T> x_reply(T* reply) {
  return XReply<T>(reply, &std::free);
}

}  // namespace qm::screen
