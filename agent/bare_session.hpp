#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/viewer_session.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::session {

// The smallest session that speaks the protocol: it says hello, keeps the pulse once the
// viewer asks for it, and takes the viewer's messages (input goes to the demo record in
// demo mode, and is held back while a knock waits). No screen, sound or files: those
// belong to the full session.
class BareSession final : public Session {
 public:
  BareSession(std::shared_ptr<agent::Agent> agent, std::string viewer_id);

  Result<void> handle(ByteView message) override;
  Result<void> stream(secure::SecureWriter& writer) override;

  // The viewer messages taken so far, in order.
  std::vector<ViewerMessage> received();

 private:
  std::shared_ptr<agent::Agent> agent_;
  std::string viewer_id_;
  std::mutex lock_;
  std::vector<ViewerMessage> received_;
  bool pulse_ = false;
};

// Makes bare sessions.
Factory bare_sessions();

}  // namespace qm::session
