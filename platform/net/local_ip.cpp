/*
 * Picks the one IPv4 address to show for this computer. local_ip gathers the addresses from the
 * system, and choose_local_ip ranks them without asking the system anything.
 */
#include "platform/net/local_ip.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qm::net {
namespace {

bool link_local(const Ipv4& a) {
  return a[0] == 169 && a[1] == 254;
}

bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

Ipv4 choose_local_ip(const std::vector<Ipv4>& addresses) {
  std::vector<Ipv4> kept;
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(kept),
               [](const Ipv4& a) { return a[0] != 127; });
  std::stable_sort(kept.begin(), kept.end(), [](const Ipv4& a, const Ipv4& b) {
    return std::pair(link_local(a), !is_private(a)) < std::pair(link_local(b), !is_private(b));
  });
  return kept.empty() ? Ipv4{127, 0, 0, 1} : kept.front();
}

Ipv4 local_ip() {
  std::vector<Ipv4> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
      if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in address;
      std::memcpy(&address, at->ifa_addr, sizeof address);
      Ipv4 octets;
      std::memcpy(octets.data(), &address.sin_addr.s_addr, 4);
      addresses.push_back(octets);
    }
    freeifaddrs(list);
  }
  return choose_local_ip(addresses);
}

}  // namespace qm::net
