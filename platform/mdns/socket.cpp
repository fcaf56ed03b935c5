/*
 * Owns a UDP socket for the multicast group and an eventfd that can interrupt it. `open` sets the
 * options and binds, `join` adds group memberships as interfaces appear, and `receive` polls both
 * descriptors, so that `wake` can end a wait from another thread. Everything else belongs to the
 * one thread that receives and sends, since `send_group` changes a setting of the shared socket
 * before it sends.
 */
#include "platform/mdns/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace qm::mdns {
namespace {

in_addr in(const net::Ipv4& a) {
  in_addr out{};
  // The address bytes are already in network order, so they are copied without swapping.
  std::memcpy(&out.s_addr, a.data(), 4);
  return out;
}

}  // namespace

Result<Socket> Socket::open() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::from_errno("multicast socket");
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    close(fd);
    return Error::from_errno("multicast socket");
  }
  // From here the object owns both descriptors and closes them if binding fails; before this they
  // must be closed by hand.
  Socket out(fd, wake_fd);
  const int on = 1;
  const unsigned char ttl = 255;
  const unsigned char loop = 1;
  // Has to come before `bind`, or the port can't be shared with another responder.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Makes the kernel attach the arrival interface to each datagram, which `receive` reads back.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
    return Error::from_errno("binding UDP port 5353");
  return out;
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      joined_(std::move(other.joined_)) {}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Socket::join(const std::vector<net::Interface>& interfaces) {
  for (const net::Interface& interface : interfaces) {
    if (!interface.up || !interface.multicast || interface.ipv4.empty()) continue;
    if (joined_.contains(interface.index)) continue;
    ip_mreqn request{};
    request.imr_multiaddr = in(kGroup);
    request.imr_ifindex = static_cast<int>(interface.index);
    // EADDRINUSE means the socket is already a member. After any other error the index isn't
    // recorded, so the next call tries again.
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ||
        errno == EADDRINUSE)
      joined_.insert(interface.index);
  }
}

std::optional<Datagram> Socket::receive(std::chrono::milliseconds timeout) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (poll(p, 2, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // The eventfd is never read, so once woken it stays readable and each later call returns here at
  // once, even with a packet waiting.
  if (p[1].revents & POLLIN) return std::nullopt;
  Datagram out;
  out.bytes.resize(kPacketLimit);
  sockaddr_in from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec io{out.bytes.data(), out.bytes.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd_, &message, 0);
  // A datagram over `kPacketLimit` is dropped whole rather than passed on cut short.
  if (n < 0 || (message.msg_flags & MSG_TRUNC)) return std::nullopt;
  out.bytes.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the control data needn't be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.interface = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  std::memcpy(out.from.data(), &from.sin_addr.s_addr, 4);
  out.from_port = ntohs(from.sin_port);
  return out;
}

void Socket::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Socket::send_group(ByteView packet, unsigned interface) {
  ip_mreqn choice{};
  choice.imr_ifindex = static_cast<int>(interface);
  // The choice stays on the socket, so it is made before each send. If it fails, sending anyway
  // could put one interface's addresses on another.
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &choice, sizeof choice) != 0) return;
  send_to(packet, kGroup, kPort);
}

void Socket::send_to(ByteView packet, net::Ipv4 to, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = in(to);
  (void)sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

}  // namespace qm::mdns
