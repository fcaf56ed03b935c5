#include "agent/agent.hpp"

namespace qm::agent {

void Agent::apply_stay_awake() {
  std::optional<awake::Reachable> fresh;
  // Taken before the old one goes, so that the computer is never left unguarded between.
  if (stays_awake() && !options_.demo && running()) fresh = awake::Reachable::take();
  std::optional<awake::Reachable> old;
  std::lock_guard lock(awake_lock_);
  old = std::exchange(awake_, std::move(fresh));
}

bool Agent::keeping_awake() {
  std::lock_guard lock(awake_lock_);
  return awake_ && awake_->held();
}

}  // namespace qm::agent
