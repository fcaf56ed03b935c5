#pragma once

#include <memory>

#include "agent/session/host.hpp"
#include "protocol/result.hpp"
#include "protocol/secure/opening.hpp"

namespace qm::session {

// Serves one admitted native viewer on the calling thread (the connection's own): makes its
// session, reads the viewer's messages on a thread of its own, runs the frame loop as the
// only writer, then shuts the connection down in both directions and waits for the reader.
// The channel's writer should carry a write time-out, so that a viewer that stops reading
// ends its session instead of holding the thread.
//
// Returns the error that ended the session: the frame loop's, else the one a message of the
// viewer was rejected with (the end of the viewer's messages is no error). The agent prints
// it as "viewer: " and the message.
Result<void> welcome_viewer(std::shared_ptr<Host> host, secure::Admitted admitted);

}  // namespace qm::session
