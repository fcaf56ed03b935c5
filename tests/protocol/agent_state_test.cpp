/*
 * Checks how AgentState and its nested Strain and Display records are written and read as JSON,
 * and when two states count as equal. Writing goes through json_of on a whole State message, and
 * reading goes through read_state, which wraps a bare record in such a message and takes the state
 * back out. Most tests are tables of JSON, each paired with the expected state or the exact error
 * text. The written form holds every key, whereas reading lets many of them be left out.
 */
#include "protocol/agent_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/agent_message.hpp"
#include "tests/protocol/message_test_support.hpp"

namespace qm {
namespace {

using testing::decode_json;
using testing::error_text;
using testing::json_of;

// A state always travels inside a State message.
Result<AgentState> read_state(const std::string& json) {
  // Returns early with the decoder's own error, so the tests below see its text unchanged.
  QM_TRY_ASSIGN(AgentMessage message, decode_json(R"({"State":)" + json + "}"));
  // The pointer refers into the local message, so the state has to be returned by value.
  const auto* state = std::get_if<AgentMessage::State>(&message.value);
  if (state == nullptr) return fail("not a state");
  return state->state;
}

TEST(AgentState, WritesEveryKeyInOrder) {
  // Sets only a few fields, which shows that the rest are still written, as null, false or an
  // empty list. The second state swaps the roles: relay_id and strain are filled and machine_id is
  // null.
  const AgentState state{.control_allowed = false, .machine_id = "m", .can_pulse = true};
  EXPECT_EQ(
      json_of(AgentMessage::State{state}),
      R"({"State":{"control_allowed":false,"problem":null,"displays":[],"machine_id":"m","relay_id":null,"wake":[],"can_wake":false,"can_hear":false,"can_share_files":false,"can_meet":false,"strain":null,"can_pulse":true}})");
  EXPECT_EQ(
      json_of(AgentMessage::State{
          AgentState{.relay_id = "r",
                     .strain = Strain{.id = 1, .program = "p", .megabytes = 0, .problem = "x"}}}),
      R"({"State":{"control_allowed":false,"problem":null,"displays":[],"machine_id":null,"relay_id":"r","wake":[],"can_wake":false,"can_hear":false,"can_share_files":false,"can_meet":false,"strain":{"id":1,"program":"p","megabytes":0,"can_stop":false,"problem":"x"},"can_pulse":false}})");
}

// Only control_allowed and displays are required in the object form. The other keys fall back to
// the defaults of a fresh AgentState, and unknown keys are skipped.
TEST(AgentState, ReadsDefaultsForKeysLeftOut) {
  struct Case {
    std::string json;
    AgentState expected;
  };
  // Its problem stays empty, which the cases below express once by leaving the key out and once by
  // a null in the array.
  const Strain strain{
      .id = 18446744073709551615u, .program = "p", .megabytes = 3, .can_stop = true};
  // In array form the fields go by position, so three elements are the least that work: displays
  // is the third, and problem before it has to be given as null. The longer array fills all twelve
  // places in the order in which the keys are written.
  const std::vector<Case> cases = {
      {R"({"control_allowed":false,"displays":[]})", AgentState{}},
      {R"({"control_allowed":false,"problem":null,"displays":[]})", AgentState{}},
      {R"([true,null,[]])", AgentState{.control_allowed = true}},
      {R"([true,"p",[[4,"d"]],"m",null,["w"],true,true,true,true,null,true])",
       AgentState{.control_allowed = true,
                  .problem = "p",
                  .displays = {{.id = 4, .name = "d"}},
                  .machine_id = "m",
                  .wake = {"w"},
                  .can_wake = true,
                  .can_hear = true,
                  .can_share_files = true,
                  .can_meet = true,
                  .can_pulse = true}},
      {R"({"displays":[{"name":"d","id":4294967295}],"control_allowed":true,"future":[1]})",
       AgentState{.control_allowed = true, .displays = {{.id = 4294967295u, .name = "d"}}}},
      {R"({"control_allowed":false,"displays":[],"strain":{"id":18446744073709551615,"program":"p","megabytes":3,"can_stop":true}})",
       AgentState{.strain = strain}},
      {R"({"control_allowed":false,"displays":[],"strain":[18446744073709551615,"p",3,true,null]})",
       AgentState{.strain = strain}},
  };
  for (const Case& c : cases) {
    Result<AgentState> state = read_state(c.json);
    ASSERT_TRUE(state) << c.json << ": " << state.error().text();
    EXPECT_TRUE(*state == c.expected) << c.json;
  }
}

TEST(AgentState, RefusesWithTheRecordsTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // [true,null] ends just before displays and is refused, but the text names all 12 elements, not
  // the 3 that would be enough. A Strain array needs its fifth element even though the object form
  // may omit problem.
  const std::vector<Case> cases = {
      {R"({"control_allowed":false})", "missing field `displays`"},
      {R"({"displays":[]})", "missing field `control_allowed`"},
      {R"({"control_allowed":false,"displays":[],"control_allowed":true})",
       "duplicate field `control_allowed`"},
      {R"([true])", "invalid length 1, expected struct AgentState with 12 elements"},
      {R"([true,null])", "invalid length 2, expected struct AgentState with 12 elements"},
      {R"({"control_allowed":false,"displays":[],"strain":{"id":1,"program":"p","megabytes":3}})",
       "missing field `can_stop`"},
      {R"({"control_allowed":false,"displays":[],"strain":[1,"p",3,true]})",
       "invalid length 4, expected struct Strain with 5 elements"},
      {R"({"control_allowed":false,"displays":[[1]]})",
       "invalid length 1, expected struct Display with 2 elements"},
      {R"({"control_allowed":false,"displays":[{"id":1}]})", "missing field `name`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(read_state(c.json)), c.error) << c.json;
  }
}

// Leaving a key out is not the same as giving it null: wake and can_pulse have defaults, yet null
// is refused for both. Booleans don't accept 1, and the last row fails because it has 13 elements
// where 12 is the limit.
TEST(AgentState, RefusesNullsAndValuesOutOfRange) {
  const std::vector<std::string> refused = {
      R"({"control_allowed":null,"displays":[]})",
      R"({"control_allowed":false,"displays":null})",
      R"({"control_allowed":false,"displays":[],"wake":null})",
      R"({"control_allowed":false,"displays":[],"can_pulse":null})",
      R"({"control_allowed":false,"displays":[],"can_meet":1})",
      R"({"control_allowed":false,"displays":[{"id":4294967296,"name":"d"}]})",
      R"({"control_allowed":false,"displays":[{"id":-1,"name":"d"}]})",
      R"({"control_allowed":false,"displays":[],"strain":{"id":18446744073709551616,"program":"p","megabytes":3,"can_stop":true}})",
      R"({"control_allowed":false,"displays":[],"wake":[null]})",
      R"({"control_allowed":false,"displays":[],"strain":"none"})",
      R"([true,null,[],null,null,[],false,false,false,false,null,false,false])",
  };
  for (const std::string& json : refused) {
    EXPECT_FALSE(read_state(json)) << json;
  }
}

TEST(AgentState, EqualityFollowsEveryFieldAndTheOrderOfLists) {
  const AgentState a{.displays = {{.id = 1, .name = "a"}, {.id = 2, .name = "b"}}};
  AgentState b = a;
  EXPECT_EQ(a, b);
  // The same two displays in another order make a different state.
  std::swap(b.displays[0], b.displays[1]);
  EXPECT_NE(a, b);
  // Starts again from a, so that strain is the only difference in the next comparison.
  b = a;
  // A strain that is present but holds only default values still differs from having none.
  b.strain = Strain{};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm
