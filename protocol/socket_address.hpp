#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace qm {

// An IPv4 or IPv6 address with a port; an IPv6 address also carries its scope id (the
// interface number of a link-local address), 0 when it has none.
class SocketAddress {
 public:
  enum class Family { V4, V6 };

  // 0.0.0.0:0
  SocketAddress() = default;
  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                          std::uint32_t scope_id = 0);

  // "a.b.c.d:port", "[ipv6]:port" or "[ipv6%scope]:port" (any IPv6 text form, scope in
  // decimal). Anything else, including surrounding white space, is refused.
  static Result<SocketAddress> parse(std::string_view text);

  // An AF_INET or AF_INET6 socket address; other families are refused.
  static Result<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  static Result<SocketAddress> from_sockaddr(const sockaddr_storage& address);
  // The address as the socket calls take it; `length` receives its size when given.
  sockaddr_storage to_sockaddr(socklen_t* length = nullptr) const;
  socklen_t sockaddr_length() const;

  // Canonical text: "a.b.c.d:port", or "[ipv6]:port" with the address in RFC 5952 form and
  // "%scope" inside the brackets when the scope id is not 0.
  std::string to_string() const;
  // The address alone, without brackets, scope or port.
  std::string address_text() const;

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::V4; }
  bool is_v6() const noexcept { return family_ == Family::V6; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }
  // For V4 the first four octets; the rest are zero.
  const std::array<std::uint8_t, 16>& octets() const noexcept { return octets_; }
  std::array<std::uint8_t, 4> v4_octets() const noexcept {
    return {octets_[0], octets_[1], octets_[2], octets_[3]};
  }

  void set_port(std::uint16_t port) noexcept { port_ = port; }

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> octets_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace qm
