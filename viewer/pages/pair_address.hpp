#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::viewer {

// The port a shared computer listens on for viewers unless told otherwise.
inline constexpr std::uint16_t kViewerPort = 47800;

// The computer a person typed into the pairing dialog's address field: an address or a host
// name, with a port after a colon or else the viewer port; a name is looked up through the
// system's resolver (blocking, so called off the window thread) and its first address taken.
// Anything that gives no address is "That address doesn't look right"; so is an IPv6 address
// without brackets, whose colons cannot be told from a port's.
Result<SocketAddress> parse_address(std::string_view text);

}  // namespace qm::viewer
