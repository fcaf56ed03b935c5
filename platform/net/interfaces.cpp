/*
 * Turns the list of getifaddrs, which has an entry for each address rather than for each
 * interface, into one record per interface name. Each entry adds what it knows to the record of
 * its name: flags, a hardware address or one IPv4 address. The two text functions format such
 * addresses for display.
 */
#include "platform/net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace qm::net {
namespace {

// The address is stored in network byte order, so copying its bytes as they lie in memory gives
// the octets from left to right on any machine. Only for AF_INET addresses.
Ipv4 octets(const sockaddr* address) {
  Ipv4 out{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr), 4, out.begin());
  return out;
}

bool has_device(const std::string& name) {
  struct stat info {};
  // In sysfs this entry exists only for interfaces with a device behind them; stat follows the
  // link.
  return stat(("/sys/class/net/" + name + "/device").c_str(), &info) == 0;
}

}  // namespace

Result<std::vector<Interface>> list_interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Error::from_errno("listing network interfaces");
  // Frees the whole list on every way out. The entries point into it, so whatever is kept must be
  // copied.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);

  std::vector<Interface> out;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const Interface& i) { return i.name == entry->ifa_name; });
    if (found == out.end()) {
      Interface made;
      made.name = entry->ifa_name;
      made.index = if_nametoindex(entry->ifa_name);
      made.device = has_device(made.name);
      out.push_back(std::move(made));
      // Adding to the vector may move its elements, so the iterator is taken anew.
      found = out.end() - 1;
    }
    Interface& interface = *found;
    interface.up = interface.up || (entry->ifa_flags & IFF_UP) != 0;
    interface.loopback = interface.loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
    interface.multicast = interface.multicast || (entry->ifa_flags & IFF_MULTICAST) != 0;
    // An entry without an address still counts for its flags and for the interface being listed.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // Other link types have addresses of other lengths or meanings; only six-byte Ethernet-style
      // ones fit HardwareAddress.
      if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6) {
        HardwareAddress hardware{};
        std::copy_n(link->sll_addr, 6, hardware.begin());
        interface.hardware = hardware;
      }
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      Ipv4Address address;
      address.address = octets(entry->ifa_addr);
      if (entry->ifa_netmask) address.netmask = octets(entry->ifa_netmask);
      // The flag must be tested first, because on a point-to-point link the same field holds the
      // address of the other end.
      if ((entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr)
        address.broadcast = octets(entry->ifa_broadaddr);
      interface.ipv4.push_back(address);
    }
  }
  return out;
}

std::string hardware_text(const HardwareAddress& a) {
  // Six pairs of digits, five colons and the closing zero byte make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace qm::net
