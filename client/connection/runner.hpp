#pragma once

#include <memory>

#include "client/connection/link.hpp"
#include "client/connection/services.hpp"
#include "client/connection/shared.hpp"
#include "client/connection/status.hpp"
#include "platform/net/socket.hpp"
#include "protocol/credential.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::connection {

inline constexpr std::string_view UNREACHABLE_TEXT =
    "Can't reach that computer. Check that sharing is on and both are on the same network";

// The runner thread's body: attempts, each followed by a pause, until the handle is dropped.
void run_connection_loop(Credential credential, std::shared_ptr<Guarded> guarded, Repaint repaint);
// The watchdog thread's body: ends a pulsing session silent too long and tells the window
// when the picture starts or stops stalling.
void watch_connection(std::weak_ptr<Guarded> guarded, Repaint repaint);

// One attempt with every session that follows it: NotConnected, NeedsPairing or
// UpdateNeeded.
Status run(const Credential& credential, const std::shared_ptr<Guarded>& guarded,
           const Repaint& repaint);

// A TCP connection to `address`, given up after `limit`.
Result<net::Socket> connect_lan(const SocketAddress& address, Clock::duration limit);
// The secure channel over `socket`, opened with the saved credential; every read and write
// of the opening has `io` to finish. The socket is closed on failure.
Result<Link> open_link(net::Socket socket, const Credential& credential, Clock::duration io);

}  // namespace qm::connection
