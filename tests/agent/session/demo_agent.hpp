/*
 * Starts a demo agent whose session and file-writing services come from the sharing helpers, and
 * keeps their clipboard within a test's reach.
 */
#pragma once

#include <chrono>
#include <memory>

#include "agent/agent.hpp"
#include "agent/clipboard/clipboard.hpp"
#include "agent/session/sessions.hpp"
#include "tests/agent/agent_fixture.hpp"

namespace qm::session::testing {

// A demo agent with full viewer sessions on a loopback port.
struct DemoAgent {
  explicit DemoAgent(std::chrono::seconds write_timeout = std::chrono::seconds(10)) {
    Sharing sharing = sharing_services(true);
    board = sharing.clipboard;
    qm::agent::Services services = setup.services();
    services.sessions = std::move(sharing.services.sessions);
    services.write_file = std::move(sharing.services.write_file);
    services.write_timeout = write_timeout;
    agent = setup.start_with(setup.options(true), std::move(services));
  }
  // Stops the agent while the setup and clipboard still exist; the agent is declared last, so its
  // pointer is also released before them.
  ~DemoAgent() { agent->stop(); }
  std::filesystem::path downloads() { return agent->downloads_folder(); }

  std::shared_ptr<clipboard::Clipboard> board;
  qm::testing::AgentSetup setup;
  std::shared_ptr<qm::agent::Agent> agent;
};

}  // namespace qm::session::testing
