/*
 * Reduces a socket's peer to a bare host address that can be compared, and tells whether an
 * address is this computer's own loopback.
 */
#include "platform/net/peer.hpp"

#include <algorithm>

namespace qm::net {

std::optional<SocketAddress> peer_host(const Socket& socket) {
  auto peer = socket.peer_address();
  if (!peer) return std::nullopt;
  SocketAddress host = *peer;
  host.set_port(0);
  if (host.is_v6()) {
    const auto& octets = host.octets();
    const bool mapped =
        std::all_of(octets.begin(), octets.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        octets[10] == 0xff && octets[11] == 0xff;
    if (mapped) host = SocketAddress::v4({octets[12], octets[13], octets[14], octets[15]}, 0);
  }
  return host;
}

bool is_loopback(const SocketAddress& address) {
  if (address.is_v4()) return address.octets()[0] == 127;
  const auto& octets = address.octets();
  return std::all_of(octets.begin(), octets.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         octets[15] == 1;
}

}  // namespace qm::net
