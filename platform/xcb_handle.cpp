#include "platform/xcb_handle.hpp"

#include <cstdlib>
#include <mutex>

namespace qm::xcb {

Result<Connection> Connection::open(const char* display) {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn;
  {
    // Connecting reads the X authority file through libXau, whose file-name buffer is a
    // plain static: two threads connecting at once can leak or free it twice.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    conn.reset(xcb_connect(display, &screen_number));
  }
  const char* name = display ? display : std::getenv("DISPLAY");
  std::string shown = name ? name : "";
  if (xcb_connection_has_error(conn.get())) {
    if (shown.empty()) return fail("no X display is set");
    return fail("can't open the X display " + shown);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("the X display " + shown + " has no screen");
  return Connection(std::move(conn), it.data);
}

}  // namespace qm::xcb
