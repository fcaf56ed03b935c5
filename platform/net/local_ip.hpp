#pragma once

#include <vector>

#include "platform/net/interfaces.hpp"

namespace qm::net {

// This computer's IPv4 address as links for phones and browsers show it: the first private
// address, else the first ordinary one, else a link-local one; 127.0.0.1 with none.
Ipv4 local_ip();

// The choice `local_ip` makes among addresses listed in this order.
Ipv4 choose_local_ip(const std::vector<Ipv4>& addresses);

}  // namespace qm::net
