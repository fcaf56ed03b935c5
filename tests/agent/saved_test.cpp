/*
 * Pins down the saved state's JSON: the exact text written, what a reader tolerates or refuses,
 * and the trip through a folder on disk. Most checks go through read(), which parses a string the
 * way a whole document must parse, and compare the result or the error text.
 */
#include "agent/saved.hpp"

#include <gtest/gtest.h>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::testing {
namespace {

// Either step's error is returned at once. The call to finish() makes leftover text after the
// object count as an error too.
Result<agent::Saved> read(std::string_view text) {
  json::Reader reader(text);
  QM_TRY_ASSIGN(agent::Saved saved, agent::read_saved(reader));
  QM_TRY(reader.finish());
  return saved;
}

// Builds a JSON array counting up from 0, so 3 gives [0,1,2]. At the lengths used here each value
// fits a byte, which leaves the length as the only thing wrong.
std::string key_text(int length) {
  std::string out = "[";
  for (int i = 0; i < length; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

TEST(Saved, WrittenInItsExactForm) {
  agent::Saved saved;
  saved.machine_id = "0123456789abcdef0123456789abcdef";
  // Added as "b" then "a", yet expected as "a" then "b": viewers are written in key order, not in
  // order of arrival.
  saved.viewers["b"] = {"Desk", {}};
  saved.viewers["a"] = {"Lap", {}};
  saved.viewers["a"].key[0] = 7;
  std::string text;
  json::Writer writer(text, json::Writer::Style::Pretty);
  agent::write_json(writer, saved);
  std::string zeros;
  // A key has 32 numbers, one per line. The first is spelled out below, 7 or 0, so 31 zeros follow
  // it.
  for (int i = 1; i < 32; ++i) zeros += ",\n        0";
  EXPECT_EQ(text,
            "{\n  \"machine_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"allow_control\": true,\n  \"viewers\": {\n    \"a\": {\n"
            "      \"name\": \"Lap\",\n      \"key\": [\n        7" +
                zeros +
                "\n      ]\n    },\n    \"b\": {\n      \"name\": \"Desk\",\n"
                "      \"key\": [\n        0" +
                zeros +
                "\n      ]\n    }\n  },\n  \"outside\": {\n    \"on\": false,\n"
                "    \"secret\": \"\",\n    \"room\": \"\"\n  },\n  \"stay_awake\": true,\n"
                "  \"browser\": false\n}");
  auto back = read(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, saved);
}

TEST(Saved, MissingKeysAndDamage) {
  // The unknown "later" is skipped, and absent stay_awake, browser and outside take their
  // defaults. Since allow_control defaults to true, false here proves that it was read.
  auto minimal = read(R"({"machine_id":"m","allow_control":false,"viewers":{},"later":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_TRUE(minimal->stay_awake);
  EXPECT_FALSE(minimal->browser);
  EXPECT_EQ(minimal->outside, agent::Outside{});
  EXPECT_FALSE(minimal->allow_control);

  // Each entry pairs a damaged text with words its error must contain. An absent "outside" is
  // fine, but one that is present must be complete, and a key must have exactly 32 numbers, each
  // fitting a byte.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"machine_id":"m","viewers":{}})", "missing field `allow_control`"},
      {R"({"machine_id":"m","allow_control":true,"allow_control":true,"viewers":{}})",
       "duplicate field `allow_control`"},
      {R"("saved")", "struct Saved"},
      {R"({"machine_id":"m","allow_control":true,"viewers":{},"outside":{"on":true}})",
       "missing field `secret`"},
      {R"({"machine_id":"m","allow_control":true,"viewers":{"v":{"name":"n","key":)" +
           key_text(31) + "}}}",
       "invalid length 31"},
      {R"({"machine_id":"m","allow_control":true,"viewers":{"v":{"name":"n","key":)" +
           key_text(33) + "}}}",
       "invalid length 33"},
      {R"({"machine_id":"m","allow_control":true,"viewers":{"v":{"name":"n","key":[256]}}})",
       "256"},
      {R"({"machine_id":"m","allow_control":true,"viewers":{"v":7}})", "struct Viewer"},
  };
  for (const auto& [text, words] : refused) {
    auto result = read(text);
    ASSERT_FALSE(result) << text;
    EXPECT_NE(result.error().text().find(words), std::string::npos)
        << text << " -> " << result.error().text();
  }
}

TEST(Saved, FileRoundTripAndFreshState) {
  ScratchFolder folder;
  auto none = agent::load_saved(folder.path());
  ASSERT_TRUE(none);
  // An empty folder is no error: loading succeeds but holds no state. That is why the later check
  // tests both the result and the optional inside it.
  EXPECT_FALSE(*none);
  auto fresh = agent::Saved::fresh();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->machine_id.size(), 32u);
  EXPECT_TRUE(fresh->allow_control && fresh->stay_awake && !fresh->browser);
  ASSERT_TRUE(agent::save_saved(folder.path(), *fresh));
  auto loaded = agent::load_saved(folder.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *fresh);
}

}  // namespace
}  // namespace qm::testing
