/*
 * Checks the choice of the address to show for this computer, first as a pure function over
 * made-up lists, then on a real interface. The second test works in a network namespace holding
 * one end of a veth pair, so the addresses it finds are known beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/net/interfaces.hpp"
#include "platform/net/local_ip.hpp"
#include "tools/netns.hpp"

namespace qm::net {
namespace {

TEST(LocalIp, PrivateFirstThenOrdinaryThenLinkLocal) {
  const struct {
    std::vector<Ipv4> listed;
    Ipv4 chosen;
  } cases[] = {
      {{{203, 0, 113, 5}, {169, 254, 1, 1}, {192, 168, 0, 7}}, {192, 168, 0, 7}},
      {{{203, 0, 113, 5}, {198, 51, 100, 2}}, {203, 0, 113, 5}},
      {{{127, 0, 0, 1}}, {127, 0, 0, 1}},
      {{}, {127, 0, 0, 1}},
      {{{169, 254, 1, 1}, {127, 0, 0, 5}}, {169, 254, 1, 1}},
      {{{172, 32, 0, 1}, {172, 31, 0, 1}, {10, 0, 0, 1}}, {172, 31, 0, 1}},
      {{{172, 15, 0, 1}, {172, 16, 0, 1}}, {172, 16, 0, 1}},
      {{{169, 254, 1, 1}, {172, 32, 0, 1}}, {172, 32, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_local_ip(c.listed), c.chosen) << ipv4_text(c.chosen);
}

TEST(Interfaces, ListsAVethEndWithItsAddressAndBroadcast) {
  testing::NetnsPair link("10.231.11");
  // Where the namespaces can't be set up, the test is skipped with the reason instead of failing.
  if (!link.ready()) GTEST_SKIP() << link.why();
  link.run(0, [&] {
    auto listed = list_interfaces();
    ASSERT_TRUE(listed) << listed.error().text();
    auto veth = std::find_if(listed->begin(), listed->end(),
                             [](const Interface& i) { return i.name == "qmv0"; });
    ASSERT_NE(veth, listed->end());
    EXPECT_TRUE(veth->up);
    EXPECT_TRUE(veth->hardware.has_value());
    EXPECT_FALSE(veth->device);  // a veth pair is made up by the system
    ASSERT_EQ(veth->ipv4.size(), 1u);
    EXPECT_EQ(veth->ipv4[0].address, (Ipv4{10, 231, 11, 1}));
    EXPECT_EQ(veth->ipv4[0].broadcast, (Ipv4{10, 231, 11, 255}));
    EXPECT_EQ(local_ip(), (Ipv4{10, 231, 11, 1}));
  });
}

}  // namespace
}  // namespace qm::net
