/*
 * Checks how SocketAddress moves between text, its own value and the operating system's sockaddr
 * structures. Two tables run parse and then to_string, one with text that must return unchanged
 * and one with text that must be rewritten, and a third lists text that parse has to refuse. The
 * conversion and equality tests build their values with parse and dereference the result
 * unchecked, so they lean on the forms those tables accept.
 */
#include "protocol/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace qm {
namespace {

// Text that is already canonical reads and writes back unchanged.
TEST(SocketAddress, CanonicalTextRoundTrips) {
  // Zero runs decide several rows. In 2001:0:0:1::1 the first run has two groups and the second
  // three, so the double colon goes to the longer one, while the lone zero group in
  // 2001:db8:0:1:1:1:1:1 stays written as 0.
  for (const char* text : {
           "0.0.0.0:0",
           "192.0.2.1:443",
           "255.255.255.255:65535",
           "[2001:db8::1]:80",
           "[2001:db8::1:0:0:1]:80",
           "[2001:0:0:1::1]:80",
           "[2001:db8:0:1:1:1:1:1]:80",
           "[::]:1",
           "[::1]:22",
           "[::ffff:192.0.2.1]:9",
           "[fe80::1%3]:5000",
           "[fe80::1%4294967295]:5000",
           "[1::]:7",
           "[1:2:3:4:5:6:7:8]:7",
       }) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text << ": " << address.error().text();
    EXPECT_EQ(address->to_string(), text);
  }
}

// Every text form of an address is read; the written form is RFC 5952's.
TEST(SocketAddress, WritesCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {
           Case{"[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
           Case{"[2001:0:0:1:0:0:0:1]:80", "[2001:0:0:1::1]:80"},
           Case{"[2001:DB8:0000:0000:0000:0000:0000:0001]:80", "[2001:db8::1]:80"},
           Case{"[2001:0db8::0001]:80", "[2001:db8::1]:80"},
           Case{"[0:0:0:0:0:0:0:0]:1", "[::]:1"},
           Case{"[::FFFF:c000:0201]:9", "[::ffff:192.0.2.1]:9"},
           Case{"[0:0:0:0:0:ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
           Case{"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
           Case{"[1:0:0:2:3:0:0:4]:1", "[1::2:3:0:0:4]:1"},
           Case{"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},
           Case{"[::1.2.3.4]:1", "[::102:304]:1"},
           // A double colon that stands for a single zero group is written out.
           Case{"[::2:3:4:5:6:7:8]:7", "[0:2:3:4:5:6:7:8]:7"},
           Case{"[1:2:3:4:5:6:7::]:7", "[1:2:3:4:5:6:7:0]:7"},
           Case{"[fe80::1%0]:1", "[fe80::1]:1"},
           Case{"[fe80::1%007]:1", "[fe80::1%7]:1"},
           Case{"1.2.3.4:000080", "1.2.3.4:80"},
       }) {
    auto address = SocketAddress::parse(in);
    ASSERT_TRUE(address) << in << ": " << address.error().text();
    EXPECT_EQ(address->to_string(), out) << in;
  }
}

TEST(SocketAddress, RefusesMalformedText) {
  // Several numbers sit just past their limits: port 65536, octet 256, scope 4294967296. In
  // 1:2:3:4::5:6:7:8 all eight groups are given, so the double colon has nothing left to stand
  // for. Leading zeros pass in a port but not in an IPv4 octet.
  for (const char* text : {
           "",
           "1.2.3.4",
           "1.2.3.4:",
           "1.2.3.4:65536",
           "1.2.3.4:-1",
           "1.2.3.4:+1",
           "1.2.3:80",
           "1.2.3.4.5:80",
           "256.1.1.1:80",
           "01.2.3.4:80",
           "1..3.4:80",
           " 1.2.3.4:80",
           "1.2.3.4:80 ",
           "localhost:80",
           "::1:80",
           "[::1]",
           "[::1]:",
           "[::1]80",
           "[::1:80",
           "[1:2:3:4:5:6:7:8:9]:1",
           "[1:2:3:4:5:6:7]:1",
           "[1:2:3:4::5:6:7:8]:1",
           "[1::2::3]:1",
           "[:::]:1",
           "[:1::]:1",
           "[1:::2]:1",
           "[12345::]:1",
           "[g::]:1",
           "[::1%]:1",
           "[::1%eth0]:1",
           "[::1%4294967296]:1",
           "[::1%-1]:1",
           "[1.2.3.4::]:1",
           "[::1.2.3]:1",
           "[1.2.3.4]:1",
           "[::1]:1:2",
           "[::ffff:1.2.3.4.5]:1",
           "1.2.3.4:99999999999999999999",
       }) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
}

TEST(SocketAddress, ConvertsToAndFromSockaddr) {
  auto v4 = *SocketAddress::parse("192.0.2.1:443");
  socklen_t length = 0;
  sockaddr_storage storage = v4.to_sockaddr(&length);
  ASSERT_EQ(length, sizeof(sockaddr_in));
  sockaddr_in in;
  std::memcpy(&in, &storage, sizeof in);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in.sin_port), 443);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0xc0000201u);
  EXPECT_EQ(*SocketAddress::from_sockaddr(storage), v4);

  auto v6 = *SocketAddress::parse("[fe80::abcd%7]:5000");
  storage = v6.to_sockaddr(&length);
  ASSERT_EQ(length, sizeof(sockaddr_in6));
  sockaddr_in6 in6;
  std::memcpy(&in6, &storage, sizeof in6);
  EXPECT_EQ(in6.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(in6.sin6_port), 5000);
  // Unlike the port, the scope is kept in host byte order and is compared without conversion.
  EXPECT_EQ(in6.sin6_scope_id, 7u);
  char text[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text), nullptr);
  EXPECT_STREQ(text, "fe80::abcd");
  EXPECT_EQ(*SocketAddress::from_sockaddr(storage), v6);

  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::from_sockaddr(unix_address));
  // The storage still holds the valid IPv6 address from above, so the cause of refusal is the
  // stated length: 8 bytes are too few for a sockaddr_in6.
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), 8));
}

TEST(SocketAddress, EqualityCoversEveryPart) {
  auto a = *SocketAddress::parse("[fe80::1%2]:80");
  // Another spelling of the same address compares equal. The next three lines each change one
  // part: scope, port, host.
  EXPECT_EQ(a, *SocketAddress::parse("[fe80:0::1%2]:80"));
  EXPECT_NE(a, *SocketAddress::parse("[fe80::1%3]:80"));
  EXPECT_NE(a, *SocketAddress::parse("[fe80::1%2]:81"));
  EXPECT_NE(a, *SocketAddress::parse("[fe80::2%2]:80"));
  // The same four bytes as IPv4 and as an IPv4-mapped IPv6 address are different addresses.
  EXPECT_NE(*SocketAddress::parse("1.2.3.4:80"), *SocketAddress::parse("[::ffff:1.2.3.4]:80"));
}

}  // namespace
}  // namespace qm
