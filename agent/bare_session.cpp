/*
 * Runs a session over two paths that meet in the state behind lock_: handle() decodes and stores
 * what the viewer sends, while stream() writes to the viewer. A pulse message sets a flag that
 * stream() polls on its turns, and nothing clears it, so one request keeps the pulse going. Both
 * paths look the viewer up again as they go, so a viewer the agent no longer knows is refused in
 * handle() and ends the loop in stream().
 */
#include "agent/bare_session.hpp"

#include "agent/agent.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/secure/channel.hpp"

namespace qm::session {
namespace {

constexpr std::chrono::milliseconds TURN{20};
constexpr std::chrono::seconds PULSE_EVERY{1};

Result<void> send(secure::SecureWriter& writer, const AgentMessage& message) {
  QM_TRY_ASSIGN(const Bytes framed, AgentMessage::encode(message, {}));
  return writer.send(framed);
}

}  // namespace

BareSession::BareSession(std::shared_ptr<agent::Agent> agent, std::string viewer_id)
    : agent_(std::move(agent)), viewer_id_(std::move(viewer_id)) {}

Result<void> BareSession::handle(ByteView bytes) {
  if (!agent_->lookup(viewer_id_)) return fail("no longer welcome");
  QM_TRY_ASSIGN(ViewerMessage message, ViewerMessage::deserialize(bytes));
  if (const auto* input = std::get_if<ViewerMessage::Input>(&message.value)) {
    // While someone waits at the door the owner is busy: input is dropped, not delayed.
    if (!agent_->knocking() && agent_->options().demo && agent_->may_control(viewer_id_)) {
      agent_->record_demo_input(input->event);
    }
  }
  // Taken only after the calls into the agent, so lock_ is not held during them.
  std::lock_guard lock(lock_);
  if (std::holds_alternative<ViewerMessage::Pulse>(message.value)) pulse_ = true;
  received_.push_back(std::move(message));
  return {};
}

Result<void> BareSession::stream(secure::SecureWriter& writer) {
  const agent::Options& options = agent_->options();
  QM_TRY(send(writer, AgentMessage::Hello{Hello{PROTOCOL_VERSION, options.name, options.os}}));
  std::optional<std::chrono::steady_clock::time_point> last_pulse;
  while (is_open() && agent_->running() && agent_->lookup(viewer_id_)) {
    bool pulse = false;
    {
      // The flag is copied out so that a slow send doesn't hold up handle().
      std::lock_guard lock(lock_);
      pulse = pulse_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (pulse && (!last_pulse || now - *last_pulse > PULSE_EVERY)) {
      QM_TRY(send(writer, AgentMessage::Pulse{}));
      last_pulse = now;
    }
    wait_closed(TURN);
  }
  return {};
}

std::vector<ViewerMessage> BareSession::received() {
  std::lock_guard lock(lock_);
  return received_;
}

Factory bare_sessions() {
  return [](std::shared_ptr<agent::Agent> agent, const std::string& id) {
    return std::make_shared<BareSession>(std::move(agent), id);
  };
}

}  // namespace qm::session
