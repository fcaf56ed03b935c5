#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qm::net {

using Ipv4 = std::array<std::uint8_t, 4>;

// This computer's IPv4 address as links for phones and browsers show it: of the
// interfaces' addresses outside 127/8, a private one first, then any other, a link-local
// one last; 127.0.0.1 when there is none.
Ipv4 local_ip();
// The same choice from a given list of addresses, in the interfaces' order.
Ipv4 choose_local_ip(const std::vector<Ipv4>& addresses);

}  // namespace qm::net
