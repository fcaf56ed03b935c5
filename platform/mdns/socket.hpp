#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "platform/net/interfaces.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::mdns {

inline constexpr std::uint16_t kPort = 5353;
inline constexpr net::Ipv4 kGroup{224, 0, 0, 251};
inline constexpr std::size_t kPacketLimit = 9000;

// One datagram as it arrived: its bytes, the interface it came in on, and its sender.
struct Datagram {
  Bytes bytes;
  unsigned interface = 0;
  net::Ipv4 from{};
  std::uint16_t from_port = 0;
};

// The multicast DNS socket: UDP port 5353 shared with other programs (SO_REUSEADDR), the group
// joined on every multicast interface, our own packets looped back so that programs on this
// computer see each other. Descriptors are close-on-exec. Used by one thread, except `wake`.
class Socket {
 public:
  static Result<Socket> open();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket();

  // Joins the group on interfaces that appeared since the last call.
  void join(const std::vector<net::Interface>& interfaces);
  // Waits up to `timeout` for one datagram; nothing when none came or `wake` was called.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);
  // Ends a `receive` in progress on another thread, now and every later one.
  void wake();
  // To the group on the interface with that index; errors are dropped (best effort).
  void send_group(ByteView packet, unsigned interface);
  void send_to(ByteView packet, net::Ipv4 to, std::uint16_t port);

 private:
  Socket(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  int fd_ = -1;
  int wake_fd_ = -1;
  std::set<unsigned> joined_;
};

}  // namespace qm::mdns
