/*
 * Pins the saved-machines JSON from both sides: the exact bytes write_json produces, what
 * read_saved accepts or refuses, and the round trip through a folder on disk. Small helpers build
 * a valid machine object around the members under test, and the text then goes through one parse
 * helper that also finishes the reader. The last two tests leave the file format: they check how a
 * stored colour number picks a palette entry and how machines without a number are given one.
 */
#include "viewer/startup/saved.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::viewer {
namespace {

// Builds the 32 numbers of the golden text's key array. A newline comes before each number instead
// of after it, so the result can follow directly on the opening bracket; 0 to 30 get a comma and
// 31 does not.
std::string key_lines(const char* indent) {
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += std::string("\n") + indent + std::to_string(i) + (i < 31 ? "," : "");
  }
  return out;
}

// Parsing counts as successful only if finish() succeeds as well, so an error it reports after a
// complete object still fails the read.
Result<Saved> read(std::string_view text) {
  json::Reader reader(text);
  QM_TRY_ASSIGN(Saved saved, read_saved(reader));
  QM_TRY(reader.finish());
  return saved;
}

std::string credential_json() {
  std::string key = "[";
  for (int i = 0; i < 32; ++i) key += std::to_string(i) + (i < 31 ? "," : "]");
  return R"({"id":"c1","key":)" + key + "}";
}

// The members are pasted in front of the credential key, so the argument must be empty or end with
// its own comma.
std::string with_machine(const std::string& members) {
  return R"({"sharing":false,"machines":[{"name":"Mac","os":"macos","addr":"10.0.0.2:47800",)" +
         members + R"("credential":)" + credential_json() + "}]}";
}

TEST(SavedFile, WritesEveryKeyInOrderByteForByte) {
  Saved saved;
  saved.sharing = true;
  SavedMachine m;
  m.name = "Office \"Mac\"";
  m.os = "macos";
  m.addr = SocketAddress::v4({192, 168, 1, 20}, 47800);
  m.credential.id = "abc";
  for (int i = 0; i < 32; ++i) m.credential.key[i] = static_cast<std::uint8_t>(i);
  m.color = 9;
  saved.machines.push_back(m);
  saved.setup = Setup::Share;

  std::string text;
  json::Writer writer(text, json::Writer::Style::Pretty);
  write_json(writer, saved);
  const std::string golden = std::string(R"({
  "sharing": true,
  "machines": [
    {
      "name": "Office \"Mac\"",
      "os": "macos",
      "addr": "192.168.1.20:47800",
      "machine_id": null,
      "credential": {
        "id": "abc",
        "key": [)") + key_lines("          ") +
                             R"(
        ]
      },
      "relay_id": null,
      "wake": [],
      "color": 9
    }
  ],
  "setup": "Share"
})";
  EXPECT_EQ(text, golden);
  // The nulls and the empty wake list just written must read back as absent and empty values for
  // this comparison to hold.
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, saved);
}

TEST(SavedFile, ReadsOptionalKeysAsAbsentAndIgnoresUnknownOnes) {
  auto saved = read(with_machine(R"("future":{"x":[1]},)"));
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->machines.size(), 1u);
  const SavedMachine& m = saved->machines[0];
  EXPECT_EQ(m.machine_id, std::nullopt);
  EXPECT_EQ(m.relay_id, std::nullopt);
  EXPECT_TRUE(m.wake.empty());
  EXPECT_EQ(m.color, std::nullopt);
  EXPECT_EQ(saved->setup, Setup::Welcome);

  // Now the optional keys are present. Null is accepted for machine_id and color, the IPv6 address
  // stands in brackets, and the setup step is an object with the variant as its key, which reads
  // as Done.
  auto v6 = read(R"({"sharing":true,"machines":[{"name":"a","os":"linux","addr":"[fe80::1]:47800",)"
                 R"("machine_id":null,"relay_id":"r","wake":["aa:bb"],"color":null,)"
                 R"("credential":)" +
                 credential_json() + R"(}],"setup":{"Done":null}})");
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_TRUE(v6->machines[0].addr.is_v6());
  EXPECT_EQ(v6->machines[0].relay_id, "r");
  EXPECT_EQ(v6->setup, Setup::Done);
}

TEST(SavedFile, RefusesWhatItCannotKeep) {
  struct Case {
    std::string text;
    std::string error;  // a part of the refusal
  };
  // Absent and null are different things here: wake may be left out, as the test above shows, but
  // a null wake is refused.
  const Case cases[] = {
      {R"({"machines":[]})", "missing field `sharing`"},
      {R"({"sharing":false})", "missing field `machines`"},
      {R"({"sharing":false,"sharing":true,"machines":[]})", "duplicate field `sharing`"},
      {R"({"sharing":"yes","machines":[]})", "expected"},
      {R"({"sharing":false,"machines":[],"setup":"Later"})", "unknown variant `Later`"},
      {with_machine(R"("wake":null,)"), "expected"},
      {with_machine(R"("color":-1,)"), "-1"},
      {with_machine(R"("color":1.5,)"), "expected"},
      {R"({"sharing":false,"machines":[{"name":"a","os":"b","addr":"mac.local:47800","credential":)" +
           credential_json() + "}]}",
       "socket address"},
      {R"({"sharing":false,"machines":[{"name":"a","addr":"1.2.3.4:5","credential":)" +
           credential_json() + "}]}",
       "missing field `os`"},
  };
  for (const Case& c : cases) {
    auto saved = read(c.text);
    ASSERT_FALSE(saved) << c.text;
    EXPECT_NE(saved.error().text().find(c.error), std::string::npos)
        << c.text << " -> " << saved.error().text();
  }
}

TEST(SavedFile, UnknownSetupNamesTheFourSteps) {
  auto saved = read(R"({"sharing":false,"machines":[],"setup":"Later"})");
  ASSERT_FALSE(saved);
  for (const char* name : {"Welcome", "Find", "Share", "Done"}) {
    EXPECT_NE(saved.error().text().find(name), std::string::npos) << saved.error().text();
  }
}

TEST(SavedFile, PlainFileRoundTripsThroughTheStoreWithoutAVault) {
  testing::ScratchFolder folder;
  // The result has two layers: the outer one tells whether loading worked, the inner one whether
  // there was a file. An empty folder is a success without a value, not an error.
  auto none = load_machines(folder.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Saved saved;
  // The initializers are positional and follow the order of the members, so a new member in the
  // middle of SavedMachine shifts these values.
  saved.machines.push_back(SavedMachine{"Mac", "macos", {}, "m1", {"c", {}}, std::nullopt, {}, 2});
  ASSERT_TRUE(save_machines(folder.path(), saved));
  auto back = load_machines(folder.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, saved);
}

TEST(Colours, PaletteEntryIsTheColourModuloSix) {
  EXPECT_EQ(accent(std::nullopt), kPalette[0]);
  // 9 modulo 6 is 3. No colour at all falls back to entry 0, the same entry that 6 wraps round to.
  EXPECT_EQ(accent(9), kPalette[3]);
  EXPECT_EQ(accent(9), (draw::Colour{236, 72, 130}));
  EXPECT_EQ(accent(6), kPalette[0]);
}

TEST(Colours, NewComputersTakeTheLeastHeldColour) {
  struct Case {
    std::vector<std::optional<std::uint64_t>> before;
    std::vector<std::optional<std::uint64_t>> after;
  };
  const Case cases[] = {
      // Three new ones in a new list.
      {{std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}},
      // A colour of 9 counts for none of 0 to 5 and is kept.
      {{9, std::nullopt}, {9, 0}},
      // A seventh after 0 to 5 each hold one.
      {{0, 1, 2, 3, 4, 5, std::nullopt}, {0, 1, 2, 3, 4, 5, 0}},
      // The fewest, not the next: 0 and 1 are taken twice, 2 once.
      {{0, 0, 1, 1, 2, 3, 4, 5, std::nullopt, std::nullopt}, {0, 0, 1, 1, 2, 3, 4, 5, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<SavedMachine> machines(c.before.size());
    for (std::size_t i = 0; i < machines.size(); ++i) machines[i].color = c.before[i];
    // Colours are handed out in list order, each one counting for the next, and a tie goes to the
    // lowest number. In the last case 2, 3, 4 and 5 are held once: the first new machine takes 2,
    // which is then held twice, so the second takes 3.
    give_colours(machines);
    for (std::size_t i = 0; i < machines.size(); ++i) {
      EXPECT_EQ(machines[i].color, c.after[i]) << "computer " << i;
    }
  }
}

}  // namespace
}  // namespace qm::viewer
