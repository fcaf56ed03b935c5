#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/secure/stream.hpp"
#include "protocol/socket_address.hpp"

namespace qm::net {

using Clock = std::chrono::steady_clock;

// One connected stream socket (TCP, or a socketpair end in tests), owning its descriptor.
// One thread may read while another writes; `shutdown` may be called from any thread and
// wakes both. Every wait goes through poll, so a deadline always ends it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // A TCP connection to host:port (a numeric address or a name), tried address by address
  // until `timeout` has passed, with Nagle's delay switched off.
  static Result<Socket> connect(std::string_view host, std::uint16_t port, Clock::duration timeout);
  // Two connected local stream sockets.
  static Result<std::pair<Socket, Socket>> pair();

  int fd() const { return fd_; }
  int release() && { return std::exchange(fd_, -1); }
  // The addresses of the two ends of a TCP connection.
  Result<SocketAddress> peer_address() const;
  Result<SocketAddress> local_address() const;

  // Between 1 and into.size() bytes, or 0 at the end of the stream; "read timed out" once
  // the deadline has passed.
  Result<std::size_t> read_some(std::span<std::uint8_t> into,
                                std::optional<Clock::time_point> deadline = std::nullopt);
  // All bytes, or an error ("write timed out" after the deadline). Never raises SIGPIPE.
  Result<void> write_all(ByteView bytes, std::optional<Clock::time_point> deadline = std::nullopt);
  // Ends both directions; blocked and later reads see the end, writes fail.
  void shutdown();

 private:
  int fd_ = -1;
};

// A listening TCP socket.
class Listener {
 public:
  // Binds address:port (port 0 picks a free one) and listens.
  static Result<Listener> bind(std::string_view address, std::uint16_t port);
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  std::uint16_t port() const { return port_; }
  // A second listener on the same bound socket (a new descriptor of it).
  Result<Listener> clone() const;
  // Gives up the descriptor to a new owner (an event loop's acceptor).
  int release() && { return std::exchange(socket_, Socket(-1)).release(); }
  // The next connection, or nullopt when none arrives within `wait`.
  Result<std::optional<Socket>> accept(Clock::duration wait);

 private:
  Listener(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
  Socket socket_;
  std::uint16_t port_;
};

// The reading half of a shared socket for the secure channel: each read waits until the
// earlier of the deadline and the per-read time-out.
class SocketReader final : public secure::ReadStream {
 public:
  explicit SocketReader(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> into) override;
  void set_deadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  void set_timeout(std::optional<Clock::duration> timeout) { timeout_ = timeout; }
  void close() override { socket_->shutdown(); }

 private:
  std::shared_ptr<Socket> socket_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> timeout_;
};

// The writing half of a shared socket; each write may have a time-out of its own.
class SocketWriter final : public secure::WriteStream {
 public:
  explicit SocketWriter(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  Result<void> write_all(ByteView bytes) override;
  void set_timeout(std::optional<Clock::duration> timeout) { timeout_ = timeout; }
  void close() override { socket_->shutdown(); }

 private:
  std::shared_ptr<Socket> socket_;
  std::optional<Clock::duration> timeout_;
};

// Both halves of one socket.
struct Halves {
  std::unique_ptr<SocketReader> reader;
  std::unique_ptr<SocketWriter> writer;
};
Halves split(std::shared_ptr<Socket> socket);

}  // namespace qm::net
