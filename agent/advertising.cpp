#include "agent/agent.hpp"

namespace qm::agent {

void Agent::start_advertising() {
  if (!options_.advertise) return;
  auto advertised = discovery::advertise(machine_id(), options_.name, port());
  if (!advertised) {
    // Sharing goes on; viewers reach this computer by its address or through the relay.
    report("not discoverable: " + advertised.error().text());
    return;
  }
  std::lock_guard lock(advertisement_lock_);
  advertisement_ = std::move(*advertised);
}

}  // namespace qm::agent
