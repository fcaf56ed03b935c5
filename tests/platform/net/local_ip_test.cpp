/*
 * Checks which of a machine's addresses choose_local_ip prefers and that local_ip returns one not
 * starting with 0.
 */
#include <gtest/gtest.h>

#include "platform/net/local_ip.hpp"

namespace qm::net {
namespace {

TEST(LocalIpTest, PrivateBeforePublicBeforeLinkLocal) {
  struct Case {
    std::vector<Ipv4> addresses;
    Ipv4 chosen;
  };
  const Case cases[] = {
      {{{203, 0, 113, 5}, {169, 254, 1, 1}, {192, 168, 0, 7}}, {192, 168, 0, 7}},
      {{{203, 0, 113, 5}, {198, 51, 100, 2}}, {203, 0, 113, 5}},
      {{{169, 254, 1, 1}, {172, 32, 0, 1}}, {172, 32, 0, 1}},
      {{{172, 31, 0, 1}, {10, 0, 0, 1}}, {172, 31, 0, 1}},
      {{{127, 0, 0, 1}, {127, 1, 2, 3}}, {127, 0, 0, 1}},
      {{}, {127, 0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_local_ip(c.addresses), c.chosen);
  EXPECT_NE(local_ip()[0], 0);
}

}  // namespace
}  // namespace qm::net
