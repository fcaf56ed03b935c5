/*
 * Checks how computers are woken over the network, from the text of a hardware address to packets
 * arriving at another machine. Most tests use hand-made interface lists and a hand-moved clock, so
 * they touch no network and do not wait. The last one links two network namespaces, listens in one
 * and sends from the other, which ties parsing, packet and destinations together.
 */
#include "client/wake/wake.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "tools/netns.hpp"

namespace qm::wake {
namespace {

using namespace std::chrono_literals;

const net::HardwareAddress kMac{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

TEST(Wake, ParseMacTakesSixPairsOfHexDigits) {
  // Colons and dashes may be mixed and letter case does not matter, but each pair needs two digits
  // and nothing may stand before or after. All zeros, all ones and group addresses such as
  // 01:00:5e:00:00:01, with the lowest bit of the first byte set, name no single computer and are
  // refused.
  const struct {
    const char* text;
    bool usable;
  } cases[] = {
      {"02:1A:2B:3C:4D:5E", true},     {"02-1a-2b-3c-4d-5e", true},   {"02:1a-2b:3c-4d:5e", true},
      {"02:1a:2b:3c:4d", false},       {"02:1a:2b:3c:4d:5e:", false}, {"02:1a:2b:3:4d:5e", false},
      {"02:1a:2b:3c:4d:5g", false},    {"00:00:00:00:00:00", false},  {"ff:ff:ff:ff:ff:ff", false},
      {"01:00:5e:00:00:01", false},    {"02:1a:2b:3c:4d:5e ", false}, {"", false},
      {"02:1a:2b:3c:4d:5e:6f", false}, {":02:1a:2b:3c:4d:5e", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_mac(c.text);
    EXPECT_EQ(parsed.has_value(), c.usable) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, kMac) << c.text;
    }
  }
}

TEST(Wake, MagicPacketIsSixFfAndTheAddressSixteenTimes) {
  const Bytes packet = magic_packet(kMac);
  // 6 bytes of 0xff and 16 × 6 bytes of address make 102.
  ASSERT_EQ(packet.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xff);
  for (int i = 0; i < 96; ++i) EXPECT_EQ(packet[6 + i], kMac[i % 6]);
}

net::Interface interface(std::string name, bool device, std::optional<net::HardwareAddress> mac,
                         std::vector<net::Ipv4Address> ipv4, bool loopback = false) {
  net::Interface out;
  out.name = std::move(name);
  out.device = device;
  out.hardware = mac;
  out.ipv4 = std::move(ipv4);
  out.loopback = loopback;
  return out;
}

// Address, netmask and broadcast address. The last is optional, and the lists below leave it out
// where an interface has none.
const net::Ipv4Address kHome{{192, 168, 1, 20}, {255, 255, 255, 0}, net::Ipv4{192, 168, 1, 255}};

TEST(Wake, OwnAddressesAreThoseOfDevicesWithAnIpv4Address) {
  const net::HardwareAddress other{0x3c, 0x22, 0xfb, 0x00, 0x00, 0x01};
  const std::vector<net::Interface> listed = {
      interface("lo", false, std::nullopt, {{{127, 0, 0, 1}, {255, 0, 0, 0}, std::nullopt}}, true),
      interface("wlp2s0", true, other, {kHome}),  // Wi-Fi
      interface("enp3s0", true, kMac, {}),        // cable out: no IPv4
      interface("br0", false, net::HardwareAddress{0x02, 0, 0, 0, 0, 9}, {kHome}),  // bridge
      interface("veth1", false, net::HardwareAddress{0x02, 0, 0, 0, 0, 8}, {kHome}),
      interface("tun0", false, std::nullopt, {kHome}),
      interface("eth1", true, net::HardwareAddress{}, {kHome}),  // all zero: unusable
      interface("eth0", true, kMac, {kHome, kHome}),             // two addresses: once
  };
  // The order of the list is kept. The second address comes from eth0, since enp3s0 has the same
  // one but no IPv4 address.
  EXPECT_EQ(wake_addresses(listed),
            (std::vector<std::string>{"3c:22:fb:00:00:01", "02:1a:2b:3c:4d:5e"}));
  EXPECT_TRUE(wake_addresses({}).empty());
}

TEST(Wake, DestinationsAreBroadcastsAndTheKnownAddressWithoutItsPort) {
  const std::vector<net::Interface> listed = {
      interface("lo", false, std::nullopt,
                {{{127, 0, 0, 1}, {255, 0, 0, 0}, net::Ipv4{127, 255, 255, 255}}}, true),
      interface("eth0", true, kMac, {kHome, {{10, 0, 0, 5}, {255, 0, 0, 0}, std::nullopt}}),
      interface("eth1", true, kMac,
                {{{172, 16, 0, 2}, {255, 255, 0, 0}, net::Ipv4{172, 16, 255, 255}}}),
  };
  const std::vector<net::Ipv4> broadcasts = {
      {255, 255, 255, 255}, {192, 168, 1, 255}, {172, 16, 255, 255}};
  EXPECT_EQ(destinations(listed, std::nullopt), broadcasts);
  auto with_host = broadcasts;
  with_host.push_back({192, 168, 1, 20});
  EXPECT_EQ(destinations(listed, SocketAddress::v4({192, 168, 1, 20}, 47800)), with_host);
  // An unspecified or IPv6 address adds no destination.
  EXPECT_EQ(destinations(listed, SocketAddress::v4({0, 0, 0, 0}, 47800)), broadcasts);
  EXPECT_EQ(destinations(listed, SocketAddress::parse("[fe80::1]:47800").value()), broadcasts);
  // Even without interfaces the limited broadcast remains.
  EXPECT_EQ(destinations({}, std::nullopt), (std::vector<net::Ipv4>{{255, 255, 255, 255}}));
}

TEST(Wake, AddressesAreReadAtMostOnceAMinute) {
  int readings = 0;
  auto now = std::chrono::steady_clock::time_point{};
  // The cache gets both its reader and its clock from the test, so moving `now` stands for
  // waiting.
  AddressCache cache(
      [&] {
        ++readings;
        return std::vector<net::Interface>{};  // nothing usable is cached like anything else
      },
      [&] { return now; });
  EXPECT_TRUE(cache.get().empty());
  now += 59s;
  cache.get();
  EXPECT_EQ(readings, 1);
  // 59.999 s after the reading, the last millisecond at which the cached list still counts.
  now += 999ms;
  cache.get();
  EXPECT_EQ(readings, 1);
  now += 1ms;  // 60 s after the first reading
  cache.get();
  EXPECT_EQ(readings, 2);
}

// Every magic packet a namespace's ports 9 and 7 receive in `within`, by port and address.
std::map<std::uint16_t, std::multiset<std::string>> receive(std::chrono::milliseconds within) {
  std::map<std::uint16_t, std::multiset<std::string>> got;
  int fds[2];
  std::uint16_t ports[2] = {9, 7};
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address means any local one, so the socket gets broadcasts as well as packets
    // sent to the host itself.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(ports[i]);
    EXPECT_EQ(bind(fds[i], reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The 50 ms limit brings the loop back to check its deadline when nothing arrives.
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      std::uint8_t buffer[200];
      const ssize_t n = recv(fds[i], buffer, sizeof buffer, 0);
      if (n != 102) continue;
      net::HardwareAddress mac;
      // Skips the six 0xff bytes and takes the first copy of the address. The multiset keeps
      // repeats, which the caller counts.
      std::copy_n(buffer + 6, 6, mac.begin());
      got[ports[i]].insert(net::hardware_text(mac));
    }
  }
  close(fds[0]);
  close(fds[1]);
  return got;
}

TEST(Wake, PacketsReachTheOtherComputerByBroadcastAndDirectly) {
  testing::NetnsPair link("10.231.9");
  if (!link.ready()) GTEST_SKIP() << link.why();
  // Ten targets: the unusable text counts as one of the first eight, which leaves addresses 1 to 7
  // and puts 8 and 9 past the limit.
  std::vector<std::string> targets = {"not an address"};
  for (int i = 1; i <= 9; ++i) targets.push_back("02:00:00:00:00:0" + std::to_string(i));

  std::map<std::uint16_t, std::multiset<std::string>> got;
  std::thread receiver([&] { link.run(1, [&] { got = receive(1500ms); }); });
  // Gives the receiver time to bind its ports, as datagrams sent before that are lost. `got` is
  // read only after the join, when the thread can no longer write to it.
  std::this_thread::sleep_for(300ms);
  link.run(0, [&] { wake(targets, SocketAddress::v4({10, 231, 9, 2}, 47800)); });
  receiver.join();

  // The limited broadcast, the link's broadcast and the address itself: three of each of
  // the seven usable targets among the first eight, on both ports.
  for (std::uint16_t port : {9, 7}) {
    std::set<std::string> distinct(got[port].begin(), got[port].end());
    EXPECT_EQ(distinct.size(), 7u) << port;
    EXPECT_FALSE(distinct.contains("02:00:00:00:00:08"));
    // 7 targets × 3 destinations.
    EXPECT_EQ(got[port].size(), 21u) << port;
  }
}

}  // namespace
}  // namespace qm::wake
