#pragma once

#include <optional>

#include "platform/net/socket.hpp"
#include "protocol/socket_address.hpp"

namespace qm::net {

// The IP address of a connected socket's peer, port cleared; an IPv4 address mapped into
// IPv6 is given as that IPv4 address, so one computer counts as one peer either way.
// Nullopt when the system can't say.
std::optional<SocketAddress> peer_host(const Socket& socket);

// 127.0.0.0/8 or ::1.
bool is_loopback(const SocketAddress& address);

}  // namespace qm::net
