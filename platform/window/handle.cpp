/*
 * Lets any thread leave requests for the window thread in shared state under a mutex, then wakes
 * its loop with an SDL event. While one wake-up is pending no other is pushed, so a burst of
 * requests doesn't fill the queue.
 */
#include "platform/window/handle.hpp"

#include "platform/window/handle_state.hpp"

namespace qm::window {

void HandleState::wake_locked() {
  if (!alive || wake_pending) return;
  SDL_Event event{};
  event.type = wake_type;
  // A full event queue means the loop is awake anyway and will look at our state.
  if (SDL_PushEvent(&event) > 0) wake_pending = true;
}

void Handle::request_repaint() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->repaint = true;
  state_->wake_locked();
}

void Handle::request_repaint_after(std::chrono::milliseconds delay) const {
  if (!state_) return;
  auto when = std::chrono::steady_clock::now() + delay;
  std::lock_guard lock(state_->mutex);
  // Only an earlier deadline replaces the stored one: with a frame due in 50 ms, asking for 200
  // changes nothing.
  if (!state_->deadline || when < *state_->deadline) state_->deadline = when;
  state_->wake_locked();
}

void Handle::send(Command command) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) return;
  state_->commands.push_back(std::move(command));
  state_->wake_locked();
}

void Handle::set_key_filter(KeyFilter filter) const {
  if (!state_) return;
  // An empty filter is stored as null.
  auto shared = filter ? std::make_shared<const KeyFilter>(std::move(filter)) : nullptr;
  std::lock_guard lock(state_->mutex);
  state_->key_filter = std::move(shared);
}

}  // namespace qm::window
