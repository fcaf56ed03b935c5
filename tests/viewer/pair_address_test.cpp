// Addresses typed into the pairing dialog, as a table; names are looked up through the
// system's resolver, which knows "localhost" without a network.
#include <gtest/gtest.h>

#include "viewer/pages/pair_address.hpp"

namespace qm::viewer {
namespace {

TEST(PairAddress, TypedAddressesAndWhatTheyReach) {
  struct Case {
    std::string typed;
    std::optional<std::string> reached;  // none: "That address doesn't look right"
  };
  for (const Case& c : {
           Case{"192.168.1.20", "192.168.1.20:47800"},
           Case{"192.168.1.20:5000", "192.168.1.20:5000"},
           Case{"[fe80::1]:47801", "[fe80::1]:47801"},
           Case{"fe80::1", std::nullopt},
           Case{"192.168.1.20:", std::nullopt},
           Case{"192.168.1.20:99999", std::nullopt},
           Case{"192.168.1.20:80x", std::nullopt},
           Case{":47800", std::nullopt},
           Case{"", std::nullopt},
           Case{"no such host.invalid", std::nullopt},
       }) {
    SCOPED_TRACE(c.typed);
    const auto got = parse_address(c.typed);
    if (c.reached) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->to_string(), *c.reached);
    } else {
      ASSERT_FALSE(got) << got->to_string();
      EXPECT_EQ(got.error().text(), "That address doesn't look right");
    }
  }
  // A name: the resolver's first address, at the port given or the viewer port.
  const auto local = parse_address("localhost");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->port(), 47800);
  EXPECT_EQ(parse_address("localhost:6000")->port(), 6000);
}

}  // namespace
}  // namespace qm::viewer
