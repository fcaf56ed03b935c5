/*
 * Answers UDP datagrams on a free port from a thread of its own, for both IPv4 and IPv6 senders. A
 * datagram is counted, then handed with its sender to the test's answerer, or to success() when
 * there is none, and the answers go back in turn. The destructor wakes the thread through a pipe
 * and joins it before closing the descriptors.
 */
#include "tools/stun_double.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::testing {

StunDouble::StunDouble(Answerer answerer) : answerer_(std::move(answerer)) {
  socket_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  // With this off one IPv6 socket also takes IPv4, whose senders then show up as ::ffff:127.0.0.1.
  setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ::bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any);
  // Bound to port 0, the socket got a free port; ask which.
  socklen_t length = sizeof any;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&any), &length);
  port_ = ntohs(any.sin6_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

StunDouble::~StunDouble() {
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void StunDouble::serve() {
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    // Counted before the answerer runs, so requests met with silence count too.
    ++requests_;
    auto sender = SocketAddress::from_sockaddr(from);
    if (!sender) continue;
    ByteView request(buffer.data(), static_cast<std::size_t>(n));
    // The sender as the test would like to read it: IPv4 senders unmapped.
    SocketAddress shown = *sender;
    const auto& o = sender->octets();
    if (sender->is_v6() && o[10] == 0xff && o[11] == 0xff &&
        std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; })) {
      shown = SocketAddress::v4({o[12], o[13], o[14], o[15]}, sender->port());
    }
    std::vector<Bytes> answers =
        answerer_ ? answerer_(request, shown) : std::vector<Bytes>{success(request, shown)};
    // Answers go to the address as received: the IPv6 socket needs the mapped form, not the
    // unmapped one shown to the test.
    for (const Bytes& answer : answers) {
      ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }
}

Bytes StunDouble::success(ByteView request, const SocketAddress& mapped, ByteView before) {
  const bool v4 = mapped.is_v4();
  const std::size_t value_length = v4 ? 8 : 20;
  // Written by place, not appended: GCC 12 warns falsely on growing a small vector.
  Bytes out(20 + before.size() + 4 + value_length, 0);
  out[0] = 0x01;
  out[1] = 0x01;
  out[4] = 0x21;
  out[5] = 0x12;
  out[6] = 0xA4;
  out[7] = 0x42;
  if (request.size() >= 20) std::copy(request.begin() + 8, request.begin() + 20, out.begin() + 8);
  std::copy(before.begin(), before.end(), out.begin() + 20);
  const std::size_t at = 20 + before.size();
  out[at + 1] = 0x20;  // XOR-MAPPED-ADDRESS
  out[at + 3] = static_cast<std::uint8_t>(value_length);
  out[at + 5] = v4 ? 1 : 2;
  // Port 40000 is 0x9C40, and XOR with the cookie's upper half gives 0xBD52.
  const std::uint16_t port = mapped.port() ^ 0x2112;
  out[at + 6] = static_cast<std::uint8_t>(port >> 8);
  out[at + 7] = static_cast<std::uint8_t>(port);
  const auto& octets = mapped.octets();
  for (std::size_t i = 0; i < value_length - 4; ++i) out[at + 8 + i] = octets[i] ^ out[4 + i];
  // The length leaves out the 20-byte header: 12 for IPv4 with nothing before the address.
  const std::size_t length = out.size() - 20;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  return out;
}

}  // namespace qm::testing
