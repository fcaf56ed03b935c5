#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/files/incoming.hpp"
#include "client/files/outgoing.hpp"
#include "platform/net/socket.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/credential.hpp"
#include "protocol/secure/opening.hpp"
#include "protocol/socket_address.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::testing {

// A small agent for the viewer's tests: the real opening (receive_viewer with its own
// admission) and real message framing on a loopback port, with a session the test drives.
// It records every viewer message, acknowledges the files a viewer sends (saving them in
// `inbox`) and sends files of its own.
class TestAgent final : public secure::Admission {
 public:
  static constexpr std::string_view CODE = "K7PM-3XQD";
  static constexpr std::string_view VISIT_CODE = "GQ2R-8XYZ";

  explicit TestAgent(std::filesystem::path inbox);
  ~TestAgent() override;

  // Listens on 127.0.0.1 (port 0: any free port; else the port of an earlier run).
  void start(std::uint16_t port = 0);
  // Closes the listener and every connection, like a program that ended.
  void stop();
  std::uint16_t port() const { return port_; }
  SocketAddress address() const;

  // What the next sessions say first.
  std::uint32_t hello_version = PROTOCOL_VERSION;
  bool state_first = false;
  bool silent = false;  // says nothing at all after the opening
  // Whether the owner lets a newcomer in.
  bool let_in = true;
  // Files the viewer sends are recorded but neither saved nor acknowledged.
  std::atomic<bool> hold_files{false};

  void forget_viewers();
  std::size_t known_viewers();
  // The numbers the owner was shown, and the names and modes of those who asked.
  std::vector<std::string> numbers();
  std::vector<bool> guests();

  // Waits for a session (after the Hello) to run; false on time-out.
  bool wait_session(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether a session runs; for use inside wait_for, under its lock.
  bool has_session() const { return session_ != nullptr; }
  // Sends to the running session; false when there is none or the send failed.
  bool send(const AgentMessage& message, ByteView payload = {});
  // Sends a file to the running session's viewer.
  bool send_file(const std::filesystem::path& path);
  // Ends the running session from the agent's side.
  void drop_session();

  // Every viewer message since the last clear.
  std::vector<ViewerMessage> received();
  void clear_received();
  std::uint64_t inputs();
  // Waits until `ready` holds for the received messages.
  bool wait_for(const std::function<bool(const std::vector<ViewerMessage>&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The paths of the files received completely, and the acknowledgements of sent files.
  std::vector<std::filesystem::path> saved();

  // Admission
  Result<void> allow_attempt() override { return {}; }
  std::string code() override { return std::string(CODE); }
  Result<std::string> begin_visit() override { return std::string(VISIT_CODE); }
  Result<void> code_accepted(std::string_view) override { return {}; }
  std::optional<pairing::Key> lookup(std::string_view credential_id) override;
  Result<Credential> wait_for_answer(std::string_view viewer_name, bool guest,
                                     std::string_view number) override;

 private:
  struct Session;
  void accept_loop();
  void serve(net::Socket socket);
  void handle(Session& session, const ViewerMessage& message);
  void pump(Session& session);

  std::filesystem::path inbox_;
  std::uint16_t port_ = 0;
  std::optional<net::Listener> listener_;
  std::atomic<bool> running_{false};
  std::jthread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, pairing::Key> known_;
  std::vector<std::string> numbers_;
  std::vector<bool> guests_;
  std::vector<std::shared_ptr<net::Socket>> sockets_;
  std::vector<std::jthread> servers_;
  std::shared_ptr<Session> session_;
  std::vector<ViewerMessage> received_;
  std::uint64_t inputs_ = 0;
  std::map<std::uint64_t, files::Incoming> incoming_;
  std::vector<std::filesystem::path> saved_;
};

}  // namespace qm::testing
