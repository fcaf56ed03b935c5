/*
 * Opens an X connection for this one check and looks for XTEST on it; no event is sent.
 */
#include "platform/permissions/control.hpp"

#include <xcb/xtest.h>

#include "platform/xcb_handle.hpp"

namespace qm::permissions {

bool control() {
  auto conn = xcb::Connection::open();
  if (!conn) return false;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn->get(), &xcb_test_id);
  return xtest && xtest->present;
}

}  // namespace qm::permissions
