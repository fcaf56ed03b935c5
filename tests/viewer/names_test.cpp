#include <gtest/gtest.h>

#include "viewer/startup/names.hpp"

namespace qm::viewer {
namespace {

TEST(ShortenName, CutsLongNamesToTwentyOneCharactersAndAnEllipsis) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(22, 'a'), std::string(22, 'a')},
      {std::string(23, 'a'), std::string(21, 'a') + "…"},
      {"quarterly-report-final-v2.pdf", "quarterly-report-fina…"},
      // Characters, not bytes: 23 two-byte letters.
      {"ééééééééééééééééééééééé", "ééééééééééééééééééééé…"},
      // What could disguise a name goes before counting.
      {"Mac\u202Efdp.exe", "Macfdp.exe"},
      {"line\nbreak\tand\x7f", "linebreakand"},
      {"zero\u200Bwidth", "zerowidth"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_name(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace qm::viewer
