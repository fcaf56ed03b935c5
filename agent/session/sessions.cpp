#include "agent/session/sessions.hpp"

#include <algorithm>
#include <fstream>

#include "agent/agent.hpp"
#include "agent/capture/screens.hpp"
#include "agent/session/session.hpp"
#include "agent/web/server.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"

namespace qm::session {

namespace {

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
  // Outside access and the memory watch are not part of this agent yet.
  std::optional<std::string> relay_id() override { return std::nullopt; }
  bool outside_allowed() override { return false; }
  std::optional<Strain> strain() override { return std::nullopt; }
  void stop_program(std::uint64_t) override {}
  clipboard::Clipboard& clipboard() override { return *board_; }
  bool was_given(const std::vector<std::string>& paths) override {
    return agent_->was_given(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
  }
  void file_arrived(std::string_view viewer, const std::string& path) override {
    agent_->file_arrived(std::string(viewer), path);
  }
  std::filesystem::path downloads_folder() override { return agent_->downloads_folder(); }
  std::unique_ptr<Awake> keep_awake() override { return nullptr; }
  void record_latency(std::chrono::nanoseconds rtt) override {
    agent_->record_latency(std::chrono::duration_cast<agent::Duration>(rtt));
  }
  void record_demo_input(const InputEvent& event) override { agent_->record_demo_input(event); }
  Result<std::vector<SocketAddress>> answer_direct(const std::vector<SocketAddress>&) override {
    return fail("no direct path on this computer yet");
  }
  std::vector<std::string> wake_addresses() override { return own_hardware_addresses(); }
  void wake(const std::vector<std::string>&) override {}
  bool screen_allowed() override { return permissions::screen(); }
  bool control_permitted() override { return permissions::control(); }
  Result<std::vector<capture::Screen>> displays() override { return capture::displays(); }

 private:
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<clipboard::Clipboard> board_;
};

}  // namespace

std::vector<std::string> own_hardware_addresses() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (entry.path().filename() == "lo") continue;
    std::ifstream file(entry.path() / "address");
    std::string address;
    if (!std::getline(file, address) || address.size() != 17) continue;
    if (address == "00:00:00:00:00:00") continue;
    out.push_back(address);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::shared_ptr<Host> agent_host(std::shared_ptr<agent::Agent> agent,
                                 std::shared_ptr<clipboard::Clipboard> board) {
  QM_ASSERT(agent && board);
  return std::make_shared<AgentHost>(std::move(agent), std::move(board));
}

Factory viewer_sessions(std::shared_ptr<clipboard::Clipboard> board) {
  QM_ASSERT(board != nullptr);
  return [board](std::shared_ptr<agent::Agent> agent, const std::string& viewer_id) {
    return std::shared_ptr<Session>(
        ViewerSession::create(agent_host(std::move(agent), board), viewer_id));
  };
}

Sharing sharing_services(bool demo) {
  Sharing out;
  out.clipboard = demo ? clipboard::demo_clipboard() : clipboard::system_clipboard();
  out.services.sessions = viewer_sessions(out.clipboard);
  out.services.write_file = [board = out.clipboard](const std::string& path) {
    return board->write_file(path);
  };
  // Browsers get the same full sessions, on the same clipboard.
  out.services.browsers = web::browsers(
      [board = out.clipboard](std::shared_ptr<agent::Agent> agent, const std::string& viewer_id) {
        return ViewerSession::create(agent_host(std::move(agent), board), viewer_id);
      });
  return out;
}

}  // namespace qm::session
