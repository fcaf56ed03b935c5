#include <gtest/gtest.h>

#include "agent/names.hpp"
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

TEST(ComputerName, HostNameUpToItsFirstDot) {
  struct Case {
    std::string host;
    std::string name;
  };
  const Case cases[] = {
      {"studio.local", "studio"},   {"build-07", "build-07"},     {"", "This computer"},
      {".hidden", "This computer"}, {"caf\xe9.lan", "caf\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::computer_name_from(c.host), c.name) << c.host;
  EXPECT_FALSE(agent::computer_name().empty());
}

}  // namespace
}  // namespace qm::viewer
