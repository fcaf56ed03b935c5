/*
 * Connects to an X server and finds the screen the display name selects; the returned object owns
 * the connection.
 */
#include "platform/screen/x_connection.hpp"

#include <cstdlib>

namespace qm::screen {

Result<XConnection> XConnection::open(const char* display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_number);
  const char* name = display ? display : std::getenv("DISPLAY");
  std::string shown = name ? name : "";
  if (xcb_connection_has_error(c)) {
    // xcb_connect gives an object even when it fails, and that must be released too.
    xcb_disconnect(c);
    if (shown.empty()) return fail("no X display is set");
    return fail("can't open the X display " + shown);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // For ":0.1" the number is 1, so one step reaches the second screen.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return fail("the X display " + shown + " has no screen");
  }
  return XConnection(c, it.data);
}

}  // namespace qm::screen
