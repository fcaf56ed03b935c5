/*
 * Checks the agent's list of people, its latency history and the cleaning and folding of viewer
 * names. Viewers get in through let_in, which plays both the knocking viewer and the answering
 * owner. Presence handles then mark sessions as running, and the setup's manual clock moves time
 * on, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <future>

#include "agent/agent.hpp"
#include "agent/names.hpp"
#include "agent_fixture.hpp"

namespace qm::testing {
namespace {

using agent::KnockAnswer;
using agent::Person;

// The wait for an answer blocks, so it runs on a second thread while this one finds the knock and
// answers it with the same "55". The result is dereferenced unchecked, so pass only answers that
// let the viewer in.
Credential let_in(agent::Agent& agent, const std::string& name, KnockAnswer answer) {
  auto waiting =
      std::async(std::launch::async, [&] { return agent.wait_for_answer(name, false, "55"); });
  agent.answer_knock(wait_for_knock(agent), answer, "55");
  return *waiting.get();
}

TEST(People, ListOrderAndPresence) {
  AgentSetup setup;
  auto agent = setup.start();
  const Credential bob = let_in(*agent, "Bob", KnockAnswer::Always);
  const Credential ann = let_in(*agent, "ann", KnockAnswer::Always);
  const Credential guest = let_in(*agent, "Zed", KnockAnswer::Watch);
  const Credential other = let_in(*agent, "Yan", KnockAnswer::Control);

  // People let in once first, then saved viewers; lower case "ann" before "Bob".
  EXPECT_EQ(agent->people(), (std::vector<Person>{{other.id, "Yan", false, true},
                                                  {guest.id, "Zed", false, false},
                                                  {ann.id, "ann", false, std::nullopt},
                                                  {bob.id, "Bob", false, std::nullopt}}));

  // Two sessions of one viewer: here until both have ended.
  std::optional<agent::Presence> one = agent->viewer_joined(guest.id);
  std::optional<agent::Presence> two = agent->viewer_joined(guest.id);
  agent::Presence bob_here = agent->viewer_joined(bob.id);
  EXPECT_EQ(agent->people().front(), (Person{guest.id, "Zed", true, false}));
  EXPECT_EQ(agent->watching(), (std::vector<std::string>{"Zed", "Bob"}));
  one.reset();
  // 400 seconds is beyond the 300 after which an absent guest is dropped, so this shows that the
  // remaining session holds the countdown off.
  setup.clock->advance(std::chrono::seconds(400));
  EXPECT_TRUE(agent->people().front().here);
  two.reset();
  setup.clock->advance(std::chrono::seconds(299));
  // The countdown starts when the last session ends: at 299 seconds Zed is still listed, at 300 no
  // longer. Yan would sort ahead of Zed, so Zed in front also shows that Yan, who never joined,
  // has expired.
  EXPECT_EQ(agent->people().front(), (Person{guest.id, "Zed", false, false}));
  setup.clock->advance(std::chrono::seconds(1));
  for (const Person& person : agent->people()) EXPECT_NE(person.id, guest.id);

  // Removal must reach both the running agent and the saved file, even while a session's presence
  // is still held.
  ASSERT_TRUE(agent->remove(bob.id));
  EXPECT_FALSE(agent->lookup(bob.id));
  EXPECT_FALSE((*agent::load_saved(setup.folder.path()))->viewers.contains(bob.id));
}

TEST(People, EqualNamesKeepIdOrder) {
  AgentSetup setup;
  auto agent = setup.start();
  const Credential a = let_in(*agent, "Desk", KnockAnswer::Always);
  const Credential b = let_in(*agent, "DESK", KnockAnswer::Always);
  const auto rows = agent->people();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].id, rows[1].id);
  // Either viewer may have drawn the smaller id, so both assignments are accepted.
  EXPECT_TRUE((rows[0].id == a.id && rows[1].id == b.id) ||
              (rows[0].id == b.id && rows[1].id == a.id));
}

TEST(People, LatenciesKeepTheLast600) {
  AgentSetup setup;
  auto agent = setup.start();
  // Samples 0 to 600 are one too many, so 0 is pushed out and 1 becomes the oldest.
  for (int i = 0; i < 601; ++i) agent->record_latency(std::chrono::milliseconds(i));
  const auto samples = agent->latencies();
  ASSERT_EQ(samples.size(), 600u);
  EXPECT_EQ(samples.front(), std::chrono::milliseconds(1));
  EXPECT_EQ(samples.back(), std::chrono::milliseconds(600));
}

TEST(Names, CleanedBeforeTheOwnerSeesThem) {
  const std::string eighty(80, 'n');
  // Control, invisible and direction-changing characters and broken UTF-8 are dropped without a
  // space in their place, outer spaces stay, and a name with nothing visible left becomes
  // "Someone". Length is cut to 60.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Desk", "Desk"},
      {"  Desk  ", "  Desk  "},
      {"\x01\x1f\x7f", "Someone"},
      {"   ", "Someone"},
      {"", "Someone"},
      {"\u00a0\u3000", "Someone"},
      {eighty, std::string(60, 'n')},
      {"Ev\u202eil\u200bName\u2066\ufeff\u00ad\u061c\u2028", "EvilName"},
      {"\xc2\x85Tab\there", "Tabhere"},
      {"K\xc3\xa4the", "K\xc3\xa4the"},
      {"bad\xff utf", "bad utf"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(agent::clean_name(given), shown) << given;
}

TEST(Names, LowerCaseForOrdering) {
  EXPECT_EQ(agent::lower_case("ABC xyz"), "abc xyz");
  // Folding must work on whole characters beyond ASCII: the bytes c3 84 become c3 a4.
  EXPECT_EQ(agent::lower_case("\xc3\x84\xc3\x96"), "\xc3\xa4\xc3\xb6");  // Ä Ö
  EXPECT_EQ(agent::lower_case("\xce\x91\xd0\x96"), "\xce\xb1\xd0\xb6");  // Α Ж
  EXPECT_EQ(agent::lower_case("\xc5\x81\xc5\xb9"), "\xc5\x82\xc5\xba");  // Ł Ź
}

}  // namespace
}  // namespace qm::testing
