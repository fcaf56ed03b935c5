/*
 * Checks the order in which displays are listed: the primary first wherever it lies, then by x,
 * then by y.
 */
#include "agent/capture/screens.hpp"

#include <gtest/gtest.h>

namespace qm::capture {
namespace {

Screen at(std::string name, std::int32_t x, std::int32_t y) {
  return {std::move(name), x, y, 100, 100, 0};
}

TEST(Screens, PrimaryFirstThenLeftToRightThenTopToBottom) {
  auto ordered = order_screens({{at("main", 0, 0), true}, {at("left", -1440, 0), false}});
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].name, "main");
  EXPECT_EQ(ordered[1].name, "left");

  // p leads despite x = 2000, and c follows with x = -5 though it is lowest. a and a2 share a
  // position and keep the order they were given in; b has the same x but a larger y.
  ordered = order_screens({{at("b", 100, 50), false},
                           {at("a", 100, -50), false},
                           {at("c", -5, 900), false},
                           {at("p", 2000, 0), true},
                           {at("a2", 100, -50), false}});
  std::vector<std::string> names;
  for (const auto& s : ordered) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p", "c", "a", "a2", "b"}));
}

}  // namespace
}  // namespace qm::capture
