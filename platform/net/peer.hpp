#pragma once

#include <optional>
#include <string>

#include "platform/net/socket.hpp"

namespace qm::net {

// The IP address of a connected socket's peer in text form ("127.0.0.2", "::1"); an IPv4
// address mapped into IPv6 is given in its IPv4 form. Nullopt when the system can't say.
std::optional<std::string> peer_ip(const Socket& socket);

// 127.0.0.0/8 or ::1.
bool is_loopback(const std::string& ip);

}  // namespace qm::net
