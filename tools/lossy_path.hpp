#pragma once

// A direct path between two network namespaces of a test's own (the viewer on side 0, the
// agent on side 1), with the local TCP ends on the host's 127.0.0.1: a UDP socket made in a
// namespace stays there, so one process holds both ends. Needs root.

#include <optional>
#include <string>

#include "client/direct/direct.hpp"
#include "platform/net/socket.hpp"
#include "tools/netns.hpp"

namespace qm::testing {

struct LossyPath {
  std::optional<direct::Meeting> meeting;
  std::optional<net::Socket> near;  // the viewer's local end
  std::optional<net::Socket> far;   // the agent's
  std::string why;                  // when the ends are missing
};

// Meets across the two namespaces and connects both local ends (no delay on either).
LossyPath meet_across(const NetnsPair& link, bool spares = true);

// Drops this share of the UDP datagrams arriving at the side, at random (nftables); false
// when the rule could not be set.
bool drop_udp(const NetnsPair& link, int side, int percent);
// How many datagrams that rule dropped so far.
double dropped_udp(const NetnsPair& link, int side);

}  // namespace qm::testing
