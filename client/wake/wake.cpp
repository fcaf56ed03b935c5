/*
 * Works out which hardware addresses can wake this computer, and sends Wake-on-LAN packets over
 * UDP to wake others. Addresses travel as text: wake_addresses writes them out, and wake uses
 * parse_mac to turn each target back into six bytes for magic_packet. Each packet then goes to
 * every entry that destinations returns. Failures only reduce what is sent: a target that doesn't
 * parse is skipped, and a socket that can't be opened or bound ends the call.
 */
#include "client/wake/wake.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qm::wake {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Closes the descriptor however the send loop ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<net::HardwareAddress> parse_mac(std::string_view text) {
  net::HardwareAddress out{};
  std::size_t piece = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find_first_of(":-", at);
    const std::string_view part =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Checked before the write below, so a seventh group can't run past the six-byte array. A
    // trailing separator yields an empty part and fails here too.
    if (piece == 6 || part.size() != 2) return std::nullopt;
    const auto high = hex_digit(part[0]);
    const auto low = hex_digit(part[1]);
    if (!high || !low) return std::nullopt;
    // For "1b" this is 1 << 4 | 11, which is 27.
    out[piece++] = static_cast<std::uint8_t>(*high << 4 | *low);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (piece != 6) return std::nullopt;
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
    return std::nullopt;
  // The lowest bit of the first byte marks a group address: a first byte of 01 is refused, 02
  // passes.
  if (out[0] & 1) return std::nullopt;
  return out;
}

Bytes magic_packet(const net::HardwareAddress& address) {
  Bytes out(6, 0xff);
  out.reserve(102);
  for (int i = 0; i < 16; ++i) out.insert(out.end(), address.begin(), address.end());
  return out;
}

std::vector<std::string> wake_addresses(const std::vector<net::Interface>& interfaces) {
  std::vector<std::string> out;
  for (const net::Interface& interface : interfaces) {
    if (!interface.device || interface.loopback || !interface.hardware) continue;
    if (interface.ipv4.empty()) continue;
    const std::string text = net::hardware_text(*interface.hardware);
    // Parsing our own text back drops all-zero and group addresses by the same rules that wake
    // applies to its targets.
    if (parse_mac(text)) out.push_back(text);
  }
  return out;
}

std::vector<net::Ipv4> destinations(const std::vector<net::Interface>& interfaces,
                                    const std::optional<SocketAddress>& address) {
  std::vector<net::Ipv4> out{{255, 255, 255, 255}};
  for (const net::Interface& interface : interfaces) {
    for (const net::Ipv4Address& ip : interface.ipv4)
      if (ip.address[0] != 127 && ip.broadcast) out.push_back(*ip.broadcast);
  }
  if (address && address->is_v4() && address->v4_octets() != net::Ipv4{0, 0, 0, 0})
    out.push_back(address->v4_octets());
  return out;
}

std::vector<std::string> AddressCache::get() {
  std::lock_guard lock(lock_);
  const auto now = now_();
  if (read_ && now - read_->first < kAddressLife) return read_->second;
  // The lock stays held during the listing, so callers that waited for it find this reading fresh.
  // An empty result is kept for the full minute too.
  read_.emplace(now, wake_addresses(list_()));
  return read_->second;
}

std::vector<std::string> own_addresses() {
  static AddressCache cache(
      [] {
        auto listed = net::list_interfaces();
        return listed ? std::move(*listed) : std::vector<net::Interface>{};
      },
      [] { return std::chrono::steady_clock::now(); });
  return cache.get();
}

void wake(const std::vector<std::string>& targets, const std::optional<SocketAddress>& address) {
  // The leading :: is needed because the variable's own name already hides the function here.
  Descriptor socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(socket.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return;
  // Without SO_BROADCAST the kernel refuses sends to broadcast addresses.
  const int on = 1;
  (void)setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  auto listed = net::list_interfaces();
  const std::vector<net::Ipv4> to =
      destinations(listed ? *listed : std::vector<net::Interface>{}, address);
  const std::size_t count = std::min(targets.size(), kTargetLimit);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<net::HardwareAddress> mac = parse_mac(targets[i]);
    if (!mac) continue;
    const Bytes packet = magic_packet(*mac);
    for (const net::Ipv4& ip : to) {
      for (std::uint16_t port : {9, 7}) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        // The four octets are already in network order, so they are copied as they are; only the
        // port needs htons.
        std::memcpy(&target.sin_addr.s_addr, ip.data(), 4);
        (void)sendto(socket.fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&target), sizeof target);
      }
    }
  }
}

}  // namespace qm::wake
