/*
 * Checks the agent's rules for letting people in: attempt limits, lockouts after refusals, one
 * pending knock at a time, expiry of knocks and visit codes, and how long a person stays known.
 * The setup's clock is advanced by hand, so limits of minutes are tested to the millisecond
 * without waiting. A knock blocks its caller until it is answered, so it runs on another thread:
 * the test starts it, waits for its id with wait_for_knock, answers it, and then takes the
 * credential or error from the future.
 */
#include <gtest/gtest.h>

#include <future>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"

namespace qm::testing {
namespace {

using agent::KnockAnswer;

// A newcomer knocking on its own thread, as a connection's thread would.
std::future<Result<Credential>> knock(agent::Agent& agent, std::string name = "Desk",
                                      bool guest = false, std::string number = "42") {
  // The async policy is required: a deferred call would start only at get(), and wait_for_knock
  // would wait for a knock that hadn't been made. The strings are copied for the new thread, but
  // the agent is held by reference and must outlive it.
  return std::async(std::launch::async, [&agent, name, guest, number] {
    return agent.wait_for_answer(name, guest, number);
  });
}

void refuse_one(agent::Agent& agent) {
  // Goes straight to wait_for_answer without allow_attempt, so refusals can be piled up without
  // using attempts.
  auto waiting = knock(agent);
  agent.answer_knock(wait_for_knock(agent), KnockAnswer::Refuse, "");
  ASSERT_FALSE(waiting.get());
}

TEST(Admission, FiveAttemptsAMinute) {
  AgentSetup setup;
  auto agent = setup.start();
  // The clock stands still here, so all five attempts fall in the same minute.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(agent->allow_attempt()) << i;
  auto sixth = agent->allow_attempt();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().text(), "Too many attempts. Wait a minute and try again");
  // An attempt exactly 60 s old still counts; one a moment older doesn't.
  setup.clock->advance(std::chrono::seconds(60));
  EXPECT_FALSE(agent->allow_attempt());
  setup.clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(agent->allow_attempt());

  // An accepted code is forgiven.
  AgentSetup other;
  auto fresh = other.start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fresh->allow_attempt());
  // Acceptance gives back one attempt, not all: 5 - 1 leaves 4, so one more fits and the next is
  // refused.
  ASSERT_TRUE(fresh->code_accepted(*pairing::normalize_code(fresh->code())));
  EXPECT_TRUE(fresh->allow_attempt());
  EXPECT_FALSE(fresh->allow_attempt());
}

TEST(Admission, LockoutGrowsWithRefusalsInARow) {
  AgentSetup setup;
  auto agent = setup.start();
  // After n refusals attempts wait this many seconds.
  const std::vector<int> lockouts{0, 10, 30, 70, 150, 310, 600, 600};
  // From the second refusal on, each wait is twice the previous one plus 10 s: 10, 30, 70, 150,
  // 310. The next would be 630 and is capped at 600, where it stays.
  for (std::size_t n = 1; n <= lockouts.size(); ++n) {
    refuse_one(*agent);
    const int wait = lockouts[n - 1];
    if (wait > 0) {
      // Stops 1 ms short of the lockout to show that it still holds, then steps onto its exact
      // end, where attempts are allowed again.
      setup.clock->advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
      auto early = agent->allow_attempt();
      ASSERT_FALSE(early) << n;
      EXPECT_EQ(early.error().text(), "Too many attempts. Wait a few minutes and try again");
      setup.clock->advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(agent->allow_attempt()) << n;
    setup.clock->advance(std::chrono::seconds(61));  // the attempt window plays no part
  }
  // One newcomer let in clears it.
  auto let_in = knock(*agent, "Desk", false, "17");
  agent->answer_knock(wait_for_knock(*agent), KnockAnswer::Watch, "17");
  ASSERT_TRUE(let_in.get());
  // Counts as a first refusal, which has no wait; without the reset it would be the ninth in a
  // row.
  refuse_one(*agent);
  EXPECT_TRUE(agent->allow_attempt());
}

TEST(Admission, OneKnockAtATime) {
  AgentSetup setup;
  auto agent = setup.start();
  auto first = knock(*agent, "First");
  // Until this returns, the first knock may not be registered yet, and the checks below would race
  // with it.
  const std::uint64_t id = wait_for_knock(*agent);

  auto attempt = agent->allow_attempt();
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().text(), "Someone else is waiting to be let in. Try again in a minute");
  // Called on the test's own thread, so it has to fail at once; if it waited, nobody would be left
  // to answer.
  auto second = agent->wait_for_answer("Second", false, "11");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "someone else is waiting");
  EXPECT_EQ(agent->knocking()->name, "First");

  // Wrong twice, right the third time.
  EXPECT_FALSE(agent->answer_knock(id, KnockAnswer::Control, "24"));
  EXPECT_FALSE(agent->answer_knock(id, KnockAnswer::Control, "4 2"));
  EXPECT_TRUE(agent->answer_knock(id, KnockAnswer::Control, "42"));
  auto credential = first.get();
  ASSERT_TRUE(credential);
  EXPECT_TRUE(agent->may_control(credential->id));
  EXPECT_FALSE(agent->knocking());
  // Nothing left to answer.
  EXPECT_TRUE(agent->answer_knock(id, KnockAnswer::Always, "00"));
}

TEST(Admission, UnansweredKnocksAreRefused) {
  AgentSetup setup;
  auto agent = setup.start();
  auto waiting = knock(*agent);
  wait_for_knock(*agent);
  setup.clock->advance(std::chrono::seconds(100));
  // Real time, to let the waiting thread look at the advanced clock; without it the check below
  // could pass merely because the thread hadn't woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(agent->knocking());  // exactly 100 s is still within the limit
  setup.clock->advance(std::chrono::milliseconds(1));
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "someone wasn't let in");

  // Sharing switched off while a knock waits refuses it too, and it counts.
  setup.clock->advance(std::chrono::seconds(1000));
  auto second = knock(*agent);
  wait_for_knock(*agent);
  agent->stop();
  EXPECT_FALSE(second.get());
  // The clock hasn't moved since the second refusal, so its 10 s lockout is still running.
  EXPECT_FALSE(agent->allow_attempt());  // two refusals in a row
}

TEST(Admission, VisitCodeLifeAndSingleUse) {
  AgentSetup setup;
  auto agent = setup.start();
  auto none = agent->begin_visit();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no guest is expected");

  ASSERT_TRUE(agent->invite());
  const std::string visit = *agent->invitation();
  EXPECT_TRUE(pairing::is_visit(visit));
  // Asking for the visit doesn't use up the code; it is still accepted below.
  EXPECT_EQ(*agent->begin_visit(), visit);
  // Another code is no visit code, and the pairing code no longer matches once used.
  EXPECT_FALSE(agent->code_accepted("GAAAAAAA"));
  const std::string normalized = *pairing::normalize_code(visit);
  ASSERT_TRUE(agent->code_accepted(normalized));
  // A spent code gets its own error, distinct from that of a wrong one.
  auto again = agent->code_accepted(normalized);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the code was just used");
  EXPECT_FALSE(agent->invitation());

  ASSERT_TRUE(agent->invite());
  const std::string second = *pairing::normalize_code(*agent->invitation());
  // The code lives through exactly 900 s and is gone 1 ms later.
  setup.clock->advance(std::chrono::seconds(900));
  EXPECT_TRUE(agent->invitation());
  setup.clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(agent->code_accepted(second));
  auto late = agent->begin_visit();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "no guest is expected");

  const std::string code = agent->code();
  ASSERT_TRUE(agent->code_accepted(*pairing::normalize_code(code)));
  // Accepting the pairing code replaces it, so the old one is refused from then on.
  EXPECT_NE(agent->code(), code);
  EXPECT_FALSE(agent->code_accepted(*pairing::normalize_code(code)));
}

TEST(Admission, PeopleLetInOnceAreKnownForAWhileAfterLeaving) {
  AgentSetup setup;
  auto agent = setup.start();
  auto watch = knock(*agent, "Watcher", false, "10");
  agent->answer_knock(wait_for_knock(*agent), KnockAnswer::Watch, "10");
  const Credential once = *watch.get();
  auto always = knock(*agent, "Mine", false, "20");
  agent->answer_knock(wait_for_knock(*agent), KnockAnswer::Always, "20");
  const Credential mine = *always.get();

  EXPECT_EQ(agent->lookup(once.id), once.key);
  EXPECT_FALSE(agent->may_control(once.id));
  EXPECT_TRUE(agent->may_control(mine.id));
  EXPECT_FALSE(agent->may_control("nobody"));
  {
    // Known while connected, however long that lasts.
    agent::Presence here = agent->viewer_joined(once.id);
    // Far beyond the 300 s tested below, yet the Presence keeps the person known. It is destroyed
    // at the end of the block, and the countdown starts there.
    setup.clock->advance(std::chrono::seconds(1000));
    EXPECT_TRUE(agent->lookup(once.id));
  }
  setup.clock->advance(std::chrono::seconds(299));
  EXPECT_TRUE(agent->lookup(once.id));
  // Reaches exactly 300 s, which is already too late, unlike the limits above that include their
  // last instant.
  setup.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(agent->lookup(once.id));
  EXPECT_EQ(agent->lookup(mine.id), mine.key);

  // The switch overrides the right given by Always.
  ASSERT_TRUE(agent->set_control_allowed(false));
  EXPECT_FALSE(agent->may_control(mine.id));
}

}  // namespace
}  // namespace qm::testing
