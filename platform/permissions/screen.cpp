/*
 * Tests access by opening an X connection and discarding the result.
 */
#include "platform/permissions/permissions.hpp"
#include "platform/xcb_handle.hpp"

namespace qm::permissions {

bool screen() {
  return xcb::Connection::open().has_value();
}

}  // namespace qm::permissions
