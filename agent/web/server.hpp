#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/options.hpp"
#include "protocol/result.hpp"

namespace qm::session {
class ViewerSession;
}  // namespace qm::session

namespace qm::web {

// Makes the screen session of one admitted browser, by its credential id.
using SessionMaker = std::function<std::shared_ptr<session::ViewerSession>(
    std::shared_ptr<agent::Agent> agent, const std::string& viewer_id)>;

// Browser sockets that may be open at once in this process.
inline constexpr unsigned kPlaces = 16;
// How long one HTTP connection may take from its accept until its upgrade.
inline constexpr auto kConnectionLimit = std::chrono::seconds(15);

// Starts the HTTPS server for browsers on `listener` (a copy of the agent's browser
// listener), with an event loop on two threads of its own. Its identity comes from, or is
// made into, the agent's browser-tls.json ("preparing browser link" around any failure of
// that). The handle's shutdown ends every connection at once and closes the listener copy.
Result<std::unique_ptr<agent::BrowserServer>> serve(std::shared_ptr<agent::Agent> agent,
                                                    net::Listener listener, SessionMaker sessions);

// For the agent's `Services::browsers`.
agent::BrowserStarter browsers(SessionMaker sessions);

}  // namespace qm::web
