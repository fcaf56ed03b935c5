#pragma once

#include <memory>

#include "agent/clipboard/clipboard.hpp"
#include "agent/options.hpp"
#include "agent/session/host.hpp"
#include "agent/viewer_session.hpp"

namespace qm::agent {
class Agent;
}  // namespace qm::agent

namespace qm::session {

// The session host of a running agent: the agent's own services, this computer's screen,
// permissions and network addresses, and the one clipboard every session shares.
std::shared_ptr<Host> agent_host(std::shared_ptr<agent::Agent> agent,
                                 std::shared_ptr<clipboard::Clipboard> board);

// Makes full viewer sessions (screen, input, clipboard, sound and files) for an agent's
// `Services::sessions`. `board` is the shared computer's clipboard, the same one the agent's
// `Services::write_file` puts received files on: the demo kind for a demo agent.
Factory viewer_sessions(std::shared_ptr<clipboard::Clipboard> board);

// The services of a sharing agent with full sessions, and the one clipboard (the demo kind in
// demo mode, the system's otherwise) that every session and the received-file handling share.
struct Sharing {
  agent::Services services;
  std::shared_ptr<clipboard::Clipboard> clipboard;
};
Sharing sharing_services(bool demo);

}  // namespace qm::session
