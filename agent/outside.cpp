/*
 * Runs the agent's access from outside the local network: the saved switch, the registration at
 * the relay and the direct paths to viewers. The switch is changed in set_outside_allowed,
 * apply_outside brings the registration in line with it, and answer_direct adds paths while it is
 * on. Three locks guard this state, and where they nest the order is meetings_lock_, saved_lock_,
 * outside_host_lock_; taking them the other way round can deadlock.
 */
#include "agent/outside.hpp"

#include <algorithm>

#include "agent/agent.hpp"
#include "client/relay/relay.hpp"
#include "platform/net/local_ip.hpp"

namespace qm::agent {

bool Agent::outside_allowed() {
  std::lock_guard lock(saved_lock_);
  return saved_.outside.on;
}

Result<void> Agent::set_outside_allowed(bool on) {
  if (on) {
    std::lock_guard lock(saved_lock_);
    // The secret is made once and survives switching off and on, so relay_id, derived from it,
    // stays the same. If making one fails, the switch isn't turned on.
    if (saved_.outside.secret.empty()) {
      QM_TRY_ASSIGN(saved_.outside.secret, relay::new_secret());
    }
    saved_.outside.on = true;
  } else {
    {
      std::lock_guard lock(saved_lock_);
      // Off before the meetings are taken: answer_direct checks the switch again under
      // meetings_lock_, so a path is either added in time to be ended here or refused.
      saved_.outside.on = false;
    }
    // Declared before the guard, so the meetings are destroyed after the lock is released.
    decltype(meetings_) ended;
    std::lock_guard lock(meetings_lock_);
    ended = std::move(meetings_);
  }
  apply_outside();
  // The change is already in effect by now; an error means only that saving it failed.
  return save();
}

void Agent::apply_outside() {
  std::unique_ptr<OutsideHost> replaced;
  {
    // Held from reading the settings until the swap, so of two calls at once the later one can't
    // be overwritten by a registration started from older settings. When access is off, `started`
    // stays empty and the swap just removes the old host.
    std::lock_guard lock(saved_lock_);
    std::unique_ptr<OutsideHost> started;
    if (saved_.outside.on && running() && relay::available()) {
      started = services_.outside(saved_.outside.secret, saved_.outside.room, port());
    }
    std::lock_guard host_lock(outside_host_lock_);
    replaced = std::exchange(outside_host_, std::move(started));
  }
  // Ending the old registration needs no lock.
  replaced.reset();
}

void Agent::end_outside() {
  // Both locals outlive their guards, so host and meetings end without a lock held. The saved
  // switch is left alone, and a later apply_outside can register again.
  std::unique_ptr<OutsideHost> host;
  {
    std::lock_guard lock(outside_host_lock_);
    host = std::move(outside_host_);
  }
  decltype(meetings_) meetings;
  {
    std::lock_guard lock(meetings_lock_);
    meetings = std::move(meetings_);
  }
}

std::optional<std::string> Agent::outside_room() {
  std::optional<std::string> room;
  {
    std::lock_guard lock(outside_host_lock_);
    if (!outside_host_) return std::nullopt;
    // The room is copied out and this lock released before saved_lock_ is taken, because
    // apply_outside takes the two in the opposite order.
    room = outside_host_->room();
  }
  if (!room) return std::nullopt;
  bool changed = false;
  {
    std::lock_guard lock(saved_lock_);
    if (saved_.outside.room != *room) {
      saved_.outside.room = *room;
      // Saving only on a change keeps repeated calls from writing the settings each time.
      changed = true;
    }
  }
  // The next start asks for the same room; a failed write only loses that wish.
  if (changed) (void)save();
  return room;
}

std::optional<std::string> Agent::outside_code() {
  std::optional<std::string> room = outside_room();
  if (!room) return std::nullopt;
  return *room + "-" + code();
}

std::optional<std::string> Agent::relay_id() {
  std::lock_guard lock(saved_lock_);
  if (!saved_.outside.on) return std::nullopt;
  return relay::id_for(saved_.outside.secret);
}

Result<std::vector<SocketAddress>> Agent::answer_direct(std::string_view viewer,
                                                        const std::vector<SocketAddress>& theirs) {
  // Checked before the answer, which costs a socket, STUN and seconds of punching.
  if (!running() || !outside_allowed()) return fail(std::string(OUTSIDE_OFF_TEXT));
  // Call with meetings_lock_ held. The viewer's earlier path is taken out before the count, so a
  // returning viewer isn't turned away because of it, and it is handed back so the caller can end
  // it after unlocking.
  auto make_room = [&]() -> Result<std::unique_ptr<Meeting>> {
    std::erase_if(meetings_, [](const auto& m) { return !m.second || m.second->is_over(); });
    std::unique_ptr<Meeting> replaced;
    auto mine = std::find_if(meetings_.begin(), meetings_.end(),
                             [&](const auto& m) { return m.first == viewer; });
    if (mine != meetings_.end()) {
      replaced = std::move(mine->second);
      meetings_.erase(mine);
    }
    if (meetings_.size() >= MOST_MEETINGS) return fail("too many direct paths at once");
    return replaced;
  };
  {
    // The first pass ends the viewer's old path and refuses a full house before the costly answer
    // is made.
    std::unique_ptr<Meeting> replaced;
    {
      std::lock_guard lock(meetings_lock_);
      QM_TRY_ASSIGN(replaced, make_room());
    }
    // Ended without the lock: ending waits for nothing, but needs none either.
  }
  // No lock is held during this slow call, so the switch, the running state and the room for
  // another path are checked again afterwards.
  QM_TRY_ASSIGN(DirectAnswer answer, services_.direct(theirs, port()));
  std::unique_ptr<Meeting> refused;
  std::unique_ptr<Meeting> replaced;
  {
    std::lock_guard lock(meetings_lock_);
    if (running() && outside_allowed()) {
      auto room = make_room();
      if (room) {
        replaced = std::move(*room);
        meetings_.emplace_back(std::string(viewer), std::move(answer.meeting));
        return std::move(answer.candidates);
      }
      refused = std::move(answer.meeting);
      return std::move(room).error();
    }
    refused = std::move(answer.meeting);
  }
  return fail(std::string(OUTSIDE_OFF_TEXT));
}

std::string Agent::own_address() {
  if (options_.ip != "0.0.0.0") return options_.ip;
  return SocketAddress::v4(net::local_ip(), 0).address_text();
}

std::string Agent::phone_link() {
  // Without a room at the relay, the link carries the plain code and works by address alone. The
  // dashes go, so room "12" and code "34" are sent as "1234".
  std::string code = outside_code().value_or(this->code());
  std::erase(code, '-');
  return "quillmere://join?code=" + code + "&at=" + own_address() + ":" + std::to_string(port());
}

std::string Agent::browser_link() {
  return "https://" + own_address() + ":" + std::to_string(browser_port());
}

}  // namespace qm::agent
