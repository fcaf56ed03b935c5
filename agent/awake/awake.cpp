/*
 * Fills both guards from the platform's inhibitors, with the watching guard also taking the
 * display.
 */
#include "agent/awake/awake.hpp"

namespace qm::awake {

Reachable Reachable::take() {
  return Reachable(Inhibitor::take("sleep:idle", "Sharing this computer"));
}

Awake Awake::take() {
  return Awake(Inhibitor::take("idle", "Someone is watching this screen"), DisplayOn::take());
}

}  // namespace qm::awake
