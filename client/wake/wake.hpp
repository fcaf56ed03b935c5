#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/interfaces.hpp"
#include "protocol/bytes.hpp"
#include "protocol/socket_address.hpp"

// Wake-on-LAN: this computer's hardware addresses for waking it later, and magic packets that
// wake others. Best effort throughout: nothing here reports an error.
namespace qm::wake {

inline constexpr std::size_t kTargetLimit = 8;
inline constexpr std::chrono::seconds kAddressLife{60};

// Six groups of two hex digits separated by ":" or "-"; nothing for an all-zero or group
// (multicast, broadcast) address.
std::optional<net::HardwareAddress> parse_mac(std::string_view text);

// Six 0xff bytes and the address sixteen times: 102 bytes.
Bytes magic_packet(const net::HardwareAddress& address);

// The addresses worth waking this computer by, in the system's order: the hardware address of
// each interface backed by a device (Ethernet, Wi-Fi; not bridges, veth pairs or tunnels)
// that has an IPv4 address. Each interface once.
std::vector<std::string> wake_addresses(const std::vector<net::Interface>& interfaces);

// Where the packets go, in order: the limited broadcast address, the broadcast address of each
// interface's IPv4 address outside 127/8, then `address`'s IP when it is IPv4 and not 0.0.0.0.
std::vector<net::Ipv4> destinations(const std::vector<net::Interface>& interfaces,
                                    const std::optional<SocketAddress>& address);

// The addresses of `wake_addresses` read at most once a minute; concurrent callers wait for
// one reading.
class AddressCache {
 public:
  using Lister = std::function<std::vector<net::Interface>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  AddressCache(Lister list, Now now) : list_(std::move(list)), now_(std::move(now)) {}

  std::vector<std::string> get();

 private:
  Lister list_;
  Now now_;
  std::mutex lock_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<std::string>>> read_;
};

// This computer's addresses for waking, from the process-wide cache.
std::vector<std::string> own_addresses();

// Sends the magic packet of each of the first 8 usable targets to every destination, to UDP
// port 9 and then 7. Blocks only for the sends.
void wake(const std::vector<std::string>& targets, const std::optional<SocketAddress>& address);

}  // namespace qm::wake
