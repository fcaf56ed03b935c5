/*
 * Checks which parsed addresses count as loopback, and that the host of an accepted local
 * connection carries the peer's IP.
 */
#include "platform/net/peer.hpp"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

TEST(Peer, LoopbackIsAllOf127AndIpv6One) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"127.0.0.1:1", true}, {"127.255.3.4:1", true}, {"128.0.0.1:1", false}, {"10.0.0.1:1", false},
      {"[::1]:1", true},     {"[::2]:1", false},      {"[1::1]:1", false},    {"0.0.0.0:1", false},
  };
  for (const auto& [text, loopback] : cases) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(is_loopback(*address), loopback) << text;
  }
}

TEST(Peer, HostOfALoopbackConnection) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = Socket::connect("127.0.0.1", listener->port(), std::chrono::seconds(5));
  ASSERT_TRUE(client);
  auto accepted = listener->accept(std::chrono::seconds(5));
  // Two layers: the call worked, and it brought a connection. The double dereference below needs
  // both.
  ASSERT_TRUE(accepted && *accepted);
  auto host = peer_host(**accepted);
  ASSERT_TRUE(host);
  // The client's port differs from run to run, so the host form has port 0.
  EXPECT_EQ(host->to_string(), "127.0.0.1:0");
}

}  // namespace
}  // namespace qm::net
