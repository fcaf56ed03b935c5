/*
 * Works out the addresses at which a peer might reach this computer, and which of the peer's
 * addresses to dial. gather_candidates drives the first part: it binds one UDP socket, lists the
 * interface addresses with that socket's port, resolves the STUN server, asks it through the same
 * socket, and merges both lists with the STUN results first. The socket stays blocking, with a
 * receive timeout, while STUN is asked, and becomes non-blocking before it goes into the Offer. A
 * dual-stack socket sends to IPv4 peers through IPv4-mapped addresses, so the checks here judge a
 * mapped address as IPv4.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/direct/direct.hpp"

namespace qm::direct {
namespace {

constexpr std::size_t STUN_BUFFER = 600;

Error system_error(const char* what) {
  return fail(std::string(what) + ": " + std::strerror(errno));
}

bool is_mapped(const SocketAddress& a) {
  if (!a.is_v6()) return false;
  const auto& o = a.octets();
  return std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         o[10] == 0xff && o[11] == 0xff;
}

bool v4_usable(std::array<std::uint8_t, 4> o) {
  if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  if (o == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  if (o[0] == 127) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  if (o[0] >= 224 && o[0] <= 239) return false;
  return true;
}

// The list is unfiltered: loopback and link-local entries are dropped later by usable_candidates.
// IPv6 addresses are listed for a dual-stack socket only, as an IPv4 socket can't receive on them.
// A failure gives an empty list, not an error, so STUN results can still make an offer.
std::vector<SocketAddress> interface_candidates(std::uint16_t port, bool dual_stack) {
  std::vector<SocketAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> octets;
      std::memcpy(octets.data(), &in->sin_addr, 4);
      found.push_back(SocketAddress::v4(octets, port));
    } else if (i->ifa_addr->sa_family == AF_INET6 && dual_stack) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> octets;
      std::memcpy(octets.data(), &in->sin6_addr, 16);
      found.push_back(SocketAddress::v6(octets, port));
    }
  }
  freeifaddrs(list);
  return found;
}

std::vector<SocketAddress> resolve(const StunServer& stun) {
  std::vector<SocketAddress> found;
  addrinfo hints{};
  // Without a socket type, getaddrinfo would repeat each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(stun.port);
  if (getaddrinfo(stun.host.c_str(), port.c_str(), &hints, &list) != 0) return found;
  for (addrinfo* i = list; i; i = i->ai_next) {
    if (auto a = SocketAddress::from_sockaddr(i->ai_addr, i->ai_addrlen)) found.push_back(*a);
  }
  freeaddrinfo(list);
  return found;
}

// The IPv6 dual-stack socket, else IPv4; the first failure is not reported.
Result<UdpSocket> bind_socket() {
  UdpSocket six(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (six.get() >= 0) {
    const int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    // The option has to be set before bind, and the system's default may be IPv6 only. The zeroed
    // port lets the system choose one; gather_candidates reads it back.
    if (setsockopt(six.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(six.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      return six;
    }
  }
  UdpSocket four(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (four.get() < 0) return system_error("making the path's socket");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(four.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return system_error("binding the path's socket");
  }
  return four;
}

}  // namespace

// Sends to each target, then reads until every target has given a distinct address or a recv times
// out. A new round starts only while nothing has been learned, so with the default limits a silent
// server costs about 3 x 250 ms. Send errors are ignored, since another target or round may still
// succeed.
std::vector<SocketAddress> ask_stun(const UdpSocket& socket,
                                    const std::vector<SocketAddress>& targets,
                                    const Limits& limits) {
  const int fd = socket.get();
  std::vector<SocketAddress> reflexive;
  TransactionId id;
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) return reflexive;
  timeval wait{};
  // 250 ms becomes 0 s and 250000 us; 1500 ms would become 1 s and 500000 us.
  wait.tv_sec = limits.stun_wait.count() / 1000;
  wait.tv_usec = (limits.stun_wait.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The same id serves all rounds, so a late answer to an earlier round still counts.
  const Bytes request = stun_request(id);
  for (int round = 0; round < limits.stun_rounds && reflexive.empty() && !targets.empty();
       ++round) {
    for (const SocketAddress& target : targets) {
      socklen_t length = 0;
      sockaddr_storage to = target.to_sockaddr(&length);
      (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     length);
    }
    std::array<std::uint8_t, STUN_BUFFER> buffer;
    while (reflexive.size() < targets.size()) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      auto address = stun_answer(ByteView(buffer.data(), static_cast<std::size_t>(n)), id);
      if (address && std::find(reflexive.begin(), reflexive.end(), *address) == reflexive.end()) {
        reflexive.push_back(*address);
      }
    }
  }
  return reflexive;
}

// Closes the descriptor held so far. The self-check keeps an object from closing the descriptor it
// is about to keep, and the exchange leaves -1 behind so that only one owner closes it.
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool usable_address(const SocketAddress& candidate) {
  if (candidate.port() < 1024) return false;
  if (candidate.is_v4()) return v4_usable(candidate.v4_octets());
  const auto& o = candidate.octets();
  if (is_mapped(candidate)) return v4_usable({o[12], o[13], o[14], o[15]});
  const bool zero_prefix =
      std::all_of(o.begin(), o.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && (o[15] == 0 || o[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 doesn't.
  if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return false;      // fe80::/10
  if (o[0] == 0xff) return false;                               // ff00::/8
  return true;
}

SocketAddress mapped(const SocketAddress& v4) {
  std::array<std::uint8_t, 16> octets{};
  octets[10] = 0xff;
  octets[11] = 0xff;
  const auto four = v4.v4_octets();
  std::copy(four.begin(), four.end(), octets.begin() + 12);
  return SocketAddress::v6(octets, v4.port());
}

std::vector<SocketAddress> dial_list(const std::vector<SocketAddress>& theirs, bool dual_stack) {
  std::vector<SocketAddress> list;
  std::size_t taken = 0;
  for (const SocketAddress& candidate : theirs) {
    if (taken == MOST_CANDIDATES) break;
    if (!usable_address(candidate)) continue;
    // Counted before the family is looked at: with an IPv4 socket, 12 usable candidates of which 5
    // are IPv6 give 7 addresses to dial.
    ++taken;
    if (dual_stack) {
      list.push_back(candidate.is_v4() ? mapped(candidate)
                                       : SocketAddress::v6(candidate.octets(), candidate.port(),
                                                           candidate.scope_id()));
    } else if (candidate.is_v4()) {
      list.push_back(candidate);
    }
  }
  return list;
}

// The buffer starts as zeros, so the type's high byte and the length need no writing. The id fills
// bytes 8 to 19, where stun_answer looks for it.
Bytes stun_request(const TransactionId& id) {
  Bytes request(20, 0);
  request[1] = 0x01;  // Binding Request, length 0
  request[4] = 0x21;  // the magic cookie
  request[5] = 0x12;
  request[6] = 0xA4;
  request[7] = 0x42;
  std::copy(id.begin(), id.end(), request.begin() + 8);
  return request;
}

std::optional<SocketAddress> stun_answer(ByteView d, const TransactionId& id) {
  if (d.size() < 20 || d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  if (d.size() < 24) return std::nullopt;
  std::size_t at = 20;
  for (;;) {
    // `at` never passes the end, because each step forward was checked against the bytes left; the
    // subtraction therefore can't wrap.
    if (d.size() - at < 4) return std::nullopt;
    const std::size_t type = d[at] << 8 | d[at + 1];
    const std::size_t length = d[at + 2] << 8 | d[at + 3];
    // Attributes are padded to four bytes: a length of 5 takes up 8, a length of 8 stays 8.
    const std::size_t padded = (length + 3) / 4 * 4;
    if (d.size() - at - 4 < padded) return std::nullopt;
    if (type == 0x0020 && length >= 8) {
      ByteView value = d.subspan(at + 4, length);
      // The port is XORed with the cookie's first two bytes: 0x3326 on the wire gives 0x1234, port
      // 4660.
      const std::uint16_t port = static_cast<std::uint16_t>((value[2] << 8 | value[3]) ^ 0x2112);
      if (value[1] == 1) {
        std::array<std::uint8_t, 4> octets;
        // Message bytes 4 to 7 are the cookie. The IPv6 case below goes on through byte 19, so it
        // takes in the transaction id as well.
        for (int i = 0; i < 4; ++i) octets[i] = value[4 + i] ^ d[4 + i];
        return SocketAddress::v4(octets, port);
      }
      if (value[1] == 2 && length >= 20) {
        std::array<std::uint8_t, 16> octets;
        for (int i = 0; i < 16; ++i) octets[i] = value[4 + i] ^ d[4 + i];
        return SocketAddress::v6(octets, port);
      }
      return std::nullopt;
    }
    at += 4 + padded;
    if (d.size() - at < 4) return std::nullopt;
  }
}

std::vector<SocketAddress> stun_targets(const std::vector<SocketAddress>& resolved,
                                        bool dual_stack) {
  std::optional<SocketAddress> four;
  std::optional<SocketAddress> six;
  for (const SocketAddress& a : resolved) {
    std::optional<SocketAddress> m;
    if (dual_stack) {
      m = a.is_v4() ? mapped(a) : SocketAddress::v6(a.octets(), a.port());
    } else if (a.is_v4()) {
      m = a;
    }
    // Empty when the socket is IPv4 and the address is IPv6.
    if (!m) continue;
    const bool v4_like = m->is_v4() || is_mapped(*m);
    if (v4_like && !four) four = m;
    if (!v4_like && !six) six = m;
  }
  std::vector<SocketAddress> targets;
  if (four) targets.push_back(*four);
  if (six) targets.push_back(*six);
  return targets;
}

std::vector<SocketAddress> usable_candidates(const std::vector<SocketAddress>& reflexive,
                                             const std::vector<SocketAddress>& interfaces) {
  std::vector<SocketAddress> out;
  // Reflexive addresses are added first because the limit cuts from the end: 2 of them and 15
  // distinct usable interface addresses leave room for 10 of the latter. Without a NAT both lists
  // can hold the same address, which is kept once.
  auto add = [&](const SocketAddress& a) {
    if (out.size() < MOST_CANDIDATES && usable_address(a) &&
        std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(a);
    }
  };
  for (const SocketAddress& a : reflexive) add(a);
  for (const SocketAddress& a : interfaces) add(a);
  return out;
}

Result<Offer> gather_candidates(const StunServer& stun, const Limits& limits) {
  QM_TRY_ASSIGN(UdpSocket socket, bind_socket());
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return system_error("reading the path's address");
  }
  QM_TRY_ASSIGN(SocketAddress local,
                SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), length));
  // bind_socket doesn't say which kind it made, so the bound address tells.
  const bool dual_stack = local.is_v6();
  const auto interfaces = interface_candidates(local.port(), dual_stack);
  const auto reflexive = ask_stun(socket, stun_targets(resolve(stun), dual_stack), limits);
  Offer offer;
  offer.candidates = usable_candidates(reflexive, interfaces);
  // Must come after ask_stun: on a non-blocking socket its recv would return at once instead of
  // waiting for answers.
  const int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return system_error("making the path's socket non-blocking");
  }
  timeval none{};
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  offer.socket = std::move(socket);
  offer.limits = limits;
  return offer;
}

}  // namespace qm::direct
