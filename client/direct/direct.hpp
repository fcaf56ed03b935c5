#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/direct/quic.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

// The direct path: a running session moves onto a QUIC connection straight between the two
// computers, through their NATs by UDP hole punching. On each side a local TCP connection on
// 127.0.0.1 is bridged to the connection's one stream, with lost datagrams repaired.
namespace qm::direct {

inline constexpr std::string_view NO_PATH_TEXT = "no direct path";
inline constexpr std::string_view NO_LOCAL_PORT_TEXT = "no local port";
inline constexpr std::string_view CLOSED_TEXT = "closed";
inline constexpr std::size_t MOST_CANDIDATES = 12;

// The STUN server that tells this computer its public address.
struct StunServer {
  std::string host = "stun.cloudflare.com";
  std::uint16_t port = 3478;
};

// The path's time limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds race{8'000};          // the viewer's connection race
  std::chrono::milliseconds answer{8'000};        // the agent's wait for connection and stream
  std::chrono::milliseconds local_accept{8'000};  // the viewer's one local connection
  int punch_rounds = 40;
  std::chrono::milliseconds punch_pause{200};
  std::chrono::milliseconds stun_wait{250};
  int stun_rounds = 3;
  bool spares = true;  // whether this end sends spare datagrams (off only to compare)
};

// A socket we own; closed when dropped.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Whether a candidate is worth offering or dialling.
bool usable_address(const SocketAddress& candidate);
// An IPv4 address as the IPv4-mapped IPv6 address ::ffff:a.b.c.d, same port.
SocketAddress mapped(const SocketAddress& v4);
// The peer's candidates as this end dials them: the first 12 usable, mapped for a dual-stack
// socket or with IPv6 dropped (still counted) for an IPv4 one.
std::vector<SocketAddress> dial_list(const std::vector<SocketAddress>& theirs, bool dual_stack);

// ---- STUN (RFC 5389 Binding) ----
using TransactionId = std::array<std::uint8_t, 12>;
Bytes stun_request(const TransactionId& id);
// The reflexive address in a Binding Success Response, none when the datagram does not count.
std::optional<SocketAddress> stun_answer(ByteView datagram, const TransactionId& id);
// At most two targets: the first IPv4 (or IPv4-mapped) and the first other IPv6 address,
// mapped for the socket.
std::vector<SocketAddress> stun_targets(const std::vector<SocketAddress>& resolved,
                                        bool dual_stack);
// Asks the STUN targets (blocking, up to its rounds of waits) for the socket's public
// addresses, in the order they arrived.
std::vector<SocketAddress> ask_stun(const UdpSocket& socket,
                                    const std::vector<SocketAddress>& targets,
                                    const Limits& limits);
// Candidates in order, unusable ones and repeats removed, at most 12.
std::vector<SocketAddress> usable_candidates(const std::vector<SocketAddress>& reflexive,
                                             const std::vector<SocketAddress>& interfaces);

// What one end gathers: its candidates and the socket they belong to.
class Offer {
 public:
  std::vector<SocketAddress> candidates;
  UdpSocket socket;

  // Meets the agent at its candidates and gives the 127.0.0.1 address where the path is
  // bridged; the caller connects there within the local accept limit. Blocking.
  Result<SocketAddress> connect(const std::vector<SocketAddress>& theirs) &&;

  // For tests.
  Limits limits;
};

// Binds the path's socket (dual-stack when it can) and lists its candidates: the addresses
// STUN reports, then the interfaces'. Blocking.
Result<Offer> gather_candidates(const StunServer& stun = {}, const Limits& limits = {});

// The agent's handle of one answering task; dropping it ends the task and the path.
class Meeting {
 public:
  Meeting(Meeting&&) noexcept = default;
  Meeting& operator=(Meeting&&) noexcept;
  ~Meeting();
  bool is_over() const;

  struct Task;

 private:
  friend Result<struct Answer> answer(const std::vector<SocketAddress>&, std::uint16_t,
                                      const StunServer&, const Limits&);
  explicit Meeting(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  void abort();
  std::shared_ptr<Task> task_;
};

struct Answer {
  std::vector<SocketAddress> candidates;  // this computer's, for the viewer
  Meeting meeting;
};

// Answers a viewer's candidates: gathers this computer's, starts punching toward the viewer
// and a task that bridges the viewer's connection to the viewer port on 127.0.0.1.
Result<Answer> answer(const std::vector<SocketAddress>& theirs, std::uint16_t viewer_port,
                      const StunServer& stun = {}, const Limits& limits = {});

}  // namespace qm::direct
