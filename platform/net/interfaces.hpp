#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.hpp"

namespace qm::net {

using Ipv4 = std::array<std::uint8_t, 4>;
using HardwareAddress = std::array<std::uint8_t, 6>;

// One IPv4 address of an interface, with its netmask and broadcast address when it has one.
struct Ipv4Address {
  Ipv4 address{};
  Ipv4 netmask{};
  std::optional<Ipv4> broadcast;
  bool operator==(const Ipv4Address&) const = default;
};

// One network interface as the system lists it.
struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  // The Ethernet-style hardware address (Ethernet and Wi-Fi), when it has one.
  std::optional<HardwareAddress> hardware;
  // Backed by a device of its own (a network card), not made up by the system (a bridge, a
  // veth pair, a tunnel).
  bool device = false;
  std::vector<Ipv4Address> ipv4;
  bool operator==(const Interface&) const = default;
};

// The interfaces in the system's order (getifaddrs), each once with all of its IPv4
// addresses. Errors: the system's.
Result<std::vector<Interface>> list_interfaces();

// "aa:bb:cc:dd:ee:ff", lower case, as `ip link` prints it.
std::string hardware_text(const HardwareAddress& address);
std::string ipv4_text(const Ipv4& address);

}  // namespace qm::net
