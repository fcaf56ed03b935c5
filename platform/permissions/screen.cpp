#include "platform/permissions/permissions.hpp"
#include "platform/screen/x_connection.hpp"

namespace qm::permissions {

bool screen() {
  return screen::XConnection::open().has_value();
}

}  // namespace qm::permissions
