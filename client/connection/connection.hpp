#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/connection/services.hpp"
#include "client/connection/shared.hpp"
#include "protocol/credential.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::connection {

// The window's handle on the live connection to one saved computer. It has one owner and
// is not copied; dropping it closes the connection, whose threads then end on their own.
// No operation waits on the network.
class Connection {
 public:
  // Starts the runner and the watchdog. `addr` with an unspecified IP means the computer
  // has no local address.
  static Connection start(const SocketAddress& addr, std::optional<std::string> relay_id,
                          Credential credential, Repaint repaint,
                          Services services = Services::standard(), Timings timings = {});

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Queues one message for the agent; without a session it is dropped (a View is kept and
  // sent when the next session starts).
  void send(ViewerMessage message);
  // Asks for (or stops) the computer's sound, now and in every later session.
  void listen(bool on);
  bool is_listening() const;
  // Asks the agent for the files copied on the shared computer, and accepts them.
  void fetch_copied();
  // Queues one file for sending; fails as files::Outgoing::open does, before anything is
  // queued.
  Result<void> send_file(const std::filesystem::path& path);

  // The record with its mutex, for the window to read once per drawn frame.
  Guarded& guarded() const { return *guarded_; }
  std::weak_ptr<Guarded> watch() const { return guarded_; }

 private:
  explicit Connection(std::shared_ptr<Guarded> guarded) : guarded_(std::move(guarded)) {}
  void close();

  std::shared_ptr<Guarded> guarded_;
};

}  // namespace qm::connection
