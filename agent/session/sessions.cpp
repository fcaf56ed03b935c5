/*
 * Connects viewer sessions to a running agent. An adapter answers what a session asks of its host
 * by forwarding the call to the agent, to the shared clipboard or to the platform's capture,
 * permission and wake functions. The factories build a fresh adapter around the agent they are
 * handed at each call, whereas the clipboard is captured once, when the factory is made. Native
 * sessions, browser sessions and the received-file writer therefore all use one board.
 */
#include "agent/session/sessions.hpp"

#include "agent/agent.hpp"
#include "agent/awake/awake.hpp"
#include "agent/capture/screens.hpp"
#include "agent/session/session.hpp"
#include "agent/web/server.hpp"
#include "client/wake/wake.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"

namespace qm::session {

namespace {

// Carries the awake guard behind the host's abstract handle, so a session can hold it without
// knowing its type; the guard lives exactly as long as this object.
struct HeldAwake final : Host::Awake {
  explicit HeldAwake(awake::Awake held) : guard(std::move(held)) {}
  awake::Awake guard;
};

// Shares ownership of the agent and the clipboard, so both last at least as long as a session that
// holds this host. It stores no answers: each call asks again, so a change in the agent or in a
// permission shows at the next call.
class AgentHost final : public Host {
 public:
  AgentHost(std::shared_ptr<agent::Agent> agent, std::shared_ptr<clipboard::Clipboard> board)
      : agent_(std::move(agent)), board_(std::move(board)) {}

  bool running() override { return agent_->running(); }
  bool demo() override { return agent_->options().demo; }
  std::string computer_name() override { return agent_->options().name; }
  std::string os_name() override { return agent_->options().os; }
  bool knows(std::string_view viewer) override { return agent_->lookup(viewer).has_value(); }
  bool may_control(std::string_view viewer) override {
    return agent_->may_control(std::string(viewer));
  }
  bool knocking() override { return agent_->knocking().has_value(); }
  std::optional<std::string> machine_id() override { return agent_->machine_id(); }
  std::optional<std::string> relay_id() override { return agent_->relay_id(); }
  bool outside_allowed() override { return agent_->outside_allowed(); }
  std::optional<Strain> strain() override { return agent_->strain(); }
  void stop_program(std::uint64_t id) override { agent_->stop_program(id); }
  clipboard::Clipboard& clipboard() override { return *board_; }
  bool was_given(const std::vector<std::string>& paths) override {
    return agent_->was_given(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
  }
  void file_arrived(std::string_view viewer, const std::string& path) override {
    agent_->file_arrived(std::string(viewer), path);
  }
  std::filesystem::path downloads_folder() override { return agent_->downloads_folder(); }
  std::unique_ptr<Awake> keep_awake() override {
    return std::make_unique<HeldAwake>(awake::Awake::take());
  }
  // The cast truncates toward zero if the agent's duration type is coarser than nanoseconds.
  void record_latency(std::chrono::nanoseconds rtt) override {
    agent_->record_latency(std::chrono::duration_cast<agent::Duration>(rtt));
  }
  void record_demo_input(const InputEvent& event) override { agent_->record_demo_input(event); }
  Result<std::vector<SocketAddress>> answer_direct(
      std::string_view viewer, const std::vector<SocketAddress>& theirs) override {
    return agent_->answer_direct(viewer, theirs);
  }
  std::vector<std::string> wake_addresses() override { return wake::own_addresses(); }
  void wake(const std::vector<std::string>& targets) override { wake::wake(targets, std::nullopt); }
  bool screen_allowed() override { return permissions::screen(); }
  bool control_permitted() override { return permissions::control(); }
  Result<std::vector<capture::Screen>> displays() override { return capture::displays(); }

 private:
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<clipboard::Clipboard> board_;
};

}  // namespace

std::shared_ptr<Host> agent_host(std::shared_ptr<agent::Agent> agent,
                                 std::shared_ptr<clipboard::Clipboard> board) {
  // Checked before the moves below, which leave both parameters empty.
  QM_ASSERT(agent && board);
  return std::make_shared<AgentHost>(std::move(agent), std::move(board));
}

Factory viewer_sessions(std::shared_ptr<clipboard::Clipboard> board) {
  QM_ASSERT(board != nullptr);
  // The board is copied into each host, not moved, so the factory can be called any number of
  // times.
  return [board](std::shared_ptr<agent::Agent> agent, const std::string& viewer_id) {
    return std::shared_ptr<Session>(
        ViewerSession::create(agent_host(std::move(agent), board), viewer_id));
  };
}

Sharing sharing_services(bool demo) {
  Sharing out;
  // Chosen first, because the lambdas below copy this pointer when they are made.
  out.clipboard = demo ? clipboard::demo_clipboard() : clipboard::system_clipboard();
  out.services.sessions = viewer_sessions(out.clipboard);
  // Holds its own reference to the board, so writing still works after the returned struct is
  // gone.
  out.services.write_file = [board = out.clipboard](const std::string& path) {
    return board->write_file(path);
  };
  // Browsers get the same full sessions, on the same clipboard.
  out.services.browsers = web::browsers(
      [board = out.clipboard](std::shared_ptr<agent::Agent> agent, const std::string& viewer_id) {
        // Returns the concrete session type, where `viewer_sessions` converts to the base.
        return ViewerSession::create(agent_host(std::move(agent), board), viewer_id);
      });
  return out;
}

}  // namespace qm::session
