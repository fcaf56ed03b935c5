#pragma once

#include <memory>

#include "platform/net/socket.hpp"
#include "protocol/secure/channel.hpp"

namespace qm::connection {

// The transport of one session: the secure channel's halves over one TCP socket.
// Dropping it closes the socket once the halves are gone too.
struct Link {
  secure::SecureReader reader;
  secure::SecureWriter writer;
  std::shared_ptr<net::Socket> socket;
};

}  // namespace qm::connection
