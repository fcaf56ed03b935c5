/*
 * Wakes the display and suspends the screen saver through an X connection that the returned object
 * keeps open, since closing it would lift the suspension; when no connection can be opened, the
 * object holds nothing.
 */
#include "platform/awake/screen_saver.hpp"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace qm::awake {

DisplayOn DisplayOn::take() {
  DisplayOn out;
  auto connection = xcb::Connection::open();
  if (!connection) return out;
  xcb_connection_t* c = connection->get();
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  const xcb_query_extension_reply_t* saver = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (saver && saver->present) xcb_screensaver_suspend(c, 1);
  const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
  if (dpms && dpms->present) {
    xcb::Reply<xcb_dpms_capable_reply_t> capable(
        xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr));
    if (capable && capable->capable) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
  }
  connection->sync();
  out.connection_ = std::make_unique<xcb::Connection>(std::move(*connection));
  return out;
}

DisplayOn::~DisplayOn() {
  // A moved-from object has no connection left, so only the last holder resumes the screen saver.
  if (!connection_) return;
  xcb_screensaver_suspend(connection_->get(), 0);
  xcb_flush(connection_->get());
}

}  // namespace qm::awake
