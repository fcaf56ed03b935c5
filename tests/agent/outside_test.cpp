/*
 * Runs an agent against a test relay and checks how switching outside access on and off changes
 * its codes, links, saved state and direct paths. The fixture publishes the relay's address in an
 * environment variable before a test starts its agent, and swaps in an outside service that starts
 * a relay host with short limits. The room arrives some time after access is switched on, so tests
 * poll for it. The direct path tests plug in an answerer that counts living meetings, so a
 * released meeting shows up as a lower number.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "agent/agent.hpp"
#include "client/relay/relay.hpp"
#include "platform/net/local_ip.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tools/relay/test_relay.hpp"

namespace qm::testing {
namespace {

relay::Limits quick() {
  relay::Limits limits;
  limits.connect = 2s;
  limits.backoff_unit = 50ms;
  return limits;
}

// An agent whose outside access registers at a test relay of its own.
class OutsideAccessTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the relay already has an address. The final 1
  // makes setenv replace a value left by an earlier test.
  OutsideAccessTest() { setenv(relay::ADDRESS_VARIABLE, relay.address().c_str(), 1); }
  ~OutsideAccessTest() override { setenv(relay::ADDRESS_VARIABLE, "", 1); }

  // The lambda captures the fixture for its report sink, so an agent started with these services
  // must not outlive the fixture.
  agent::Services services() {
    agent::Services s = setup.services();
    s.outside = [this](const std::string& secret, const std::string& room, std::uint16_t port) {
      // Owns the relay host by value, so destroying the agent's OutsideHost destroys the host with
      // it.
      class Held final : public agent::OutsideHost {
       public:
        explicit Held(relay::Host host) : host_(std::move(host)) {}
        std::optional<std::string> room() const override { return host_.room(); }

       private:
        relay::Host host_;
      };
      return std::unique_ptr<agent::OutsideHost>(
          std::make_unique<Held>(relay::Host::start(secret, room, port, quick(), lines.sink())));
    };
    return s;
  }

  std::shared_ptr<agent::Agent> start(std::string ip = "127.0.0.1") {
    agent::Options options = setup.options(true);
    options.ip = std::move(ip);
    return setup.start_with(options, services());
  }

  std::optional<std::string> wait_outside(agent::Agent& agent) {
    std::optional<std::string> code;
    // The assignment inside the predicate keeps the reading that ended the wait; if no room ever
    // shows up, the caller gets nullopt.
    eventually([&] { return (code = agent.outside_code()).has_value(); });
    return code;
  }

  TestRelay relay;
  AgentSetup setup;
  Reports lines;
};

TEST_F(OutsideAccessTest, CodesGainTheRoomOnceTheRelayNamesIt) {
  auto agent = start();
  ASSERT_TRUE(agent->invite());
  // Taken before access is switched on, as the roomless form to compare with later.
  const std::string visit = *agent->invitation();
  EXPECT_FALSE(agent->outside_code());
  EXPECT_FALSE(agent->relay_id());
  EXPECT_EQ(relay.requests().size(), 0u);

  ASSERT_TRUE(agent->set_outside_allowed(true));
  auto saved = agent::load_saved(setup.folder.path());
  ASSERT_TRUE(saved && *saved);
  // The secret must already be on disk when set_outside_allowed returns; the relay id is derived
  // from it, which is why both survive switching off and on.
  const std::string secret = (*saved)->outside.secret;
  EXPECT_TRUE(relay::valid_id(secret));
  EXPECT_EQ(agent->relay_id(), relay::id_for(secret));

  const std::optional<std::string> outside = wait_outside(*agent);
  ASSERT_TRUE(outside);
  // Four characters of room, a dash, and the agent's nine-character code: 14 in all.
  ASSERT_EQ(outside->size(), 4 + 1 + 9u) << *outside;
  const std::string room = outside->substr(0, 4);
  EXPECT_EQ(*outside, room + "-" + agent->code());
  EXPECT_EQ(agent->invitation(), room + "-" + visit);
  // The link carries the room and code with no dashes, unlike the code shown to people.
  std::string letters = agent->code();
  std::erase(letters, '-');
  EXPECT_EQ(agent->phone_link(), "quillmere://join?code=" + room + letters +
                                     "&at=127.0.0.1:" + std::to_string(agent->port()));
  // The first snapshot was read before the room was known, so the file is loaded again.
  saved = agent::load_saved(setup.folder.path());
  EXPECT_EQ((*saved)->outside.room, room);

  // Off: the registration ends and the codes lose the room; on again: the same id and room.
  ASSERT_TRUE(agent->set_outside_allowed(false));
  EXPECT_FALSE(agent->outside_code());
  EXPECT_FALSE(agent->relay_id());
  EXPECT_EQ(agent->invitation(), visit);
  // The relay notices a departing host a little later, so this waits, while the agent's own
  // answers change at once.
  EXPECT_TRUE(relay.wait_for([&] { return relay.hosts() == 0; }));
  ASSERT_TRUE(agent->set_outside_allowed(true));
  EXPECT_EQ(agent->relay_id(), relay::id_for(secret));
  EXPECT_EQ(wait_outside(*agent), *outside);
  EXPECT_TRUE(relay.requests().back().path.ends_with("?room=" + room));

  // Stopping sharing ends the registration too.
  agent->stop();
  EXPECT_TRUE(relay.wait_for([&] { return relay.hosts() == 0; }));
}

TEST_F(OutsideAccessTest, RoomWithADashStaysWhole) {
  // Set before access is switched on, so that the first registration gets this reply. All that
  // follows "room " is the room, its dash included.
  relay.set_host_texts(std::vector<std::string>{"room A-B"});
  auto agent = start();
  ASSERT_TRUE(agent->invite());
  const std::string visit = *agent->invitation();
  ASSERT_TRUE(agent->set_outside_allowed(true));
  ASSERT_TRUE(wait_outside(*agent));
  EXPECT_EQ(agent->invitation(), "A-B-" + visit);
}

TEST_F(OutsideAccessTest, NoRegistrationWithoutARelay) {
  setenv(relay::ADDRESS_VARIABLE, "", 1);
  auto agent = start();
  ASSERT_TRUE(agent->set_outside_allowed(true));
  // The id comes from the saved secret alone, so it exists even though no relay can be reached.
  EXPECT_TRUE(agent->relay_id());
  // Something that should not happen cannot be polled for; the pause gives a stray request time to
  // appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(agent->outside_code());
  EXPECT_EQ(relay.requests().size(), 0u);
}

// A meeting that counts how many of its kind are alive.
class Counted final : public agent::Meeting {
 public:
  // The counter is shared, so it can still be read after the agent has destroyed its meetings. As
  // is_over() stays false, a meeting never ends by itself, and a falling count means the agent let
  // go of it.
  explicit Counted(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  ~Counted() override { --*live_; }
  bool is_over() const override { return false; }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

agent::DirectAnswerer counted_answers(std::shared_ptr<std::atomic<int>> live) {
  return [live](const std::vector<SocketAddress>& theirs,
                std::uint16_t) -> Result<agent::DirectAnswer> {
    // Fails before a Counted is made, so a refused offer leaves the count alone.
    if (theirs.empty()) return fail("no candidates");
    return agent::DirectAnswer{std::make_unique<Counted>(live),
                               {SocketAddress::v4({10, 0, 0, 9}, 4000)}};
  };
}

TEST_F(OutsideAccessTest, DirectPathsKeptOnlyWhileOutsideAccessIsOn) {
  auto live = std::make_shared<std::atomic<int>>(0);
  agent::Services s = services();
  s.direct = counted_answers(live);
  auto agent = setup.start_with(setup.options(true), std::move(s));
  const std::vector<SocketAddress> theirs{SocketAddress::v4({10, 0, 0, 2}, 5000)};

  auto refused = agent->answer_direct("viewer", theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), agent::OUTSIDE_OFF_TEXT);
  EXPECT_EQ(*live, 0);

  ASSERT_TRUE(agent->set_outside_allowed(true));
  auto answered = agent->answer_direct("viewer", theirs);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->size(), 1u);
  // The answerer's own error reaches the caller unchanged, and the first viewer's meeting survives
  // the failed offer.
  EXPECT_EQ(agent->answer_direct("other", {}).error().text(), "no candidates");
  EXPECT_EQ(*live, 1);
  ASSERT_TRUE(agent->set_outside_allowed(false));
  // Read without waiting: the meetings must be gone by the time set_outside_allowed returns.
  EXPECT_EQ(*live, 0);

  ASSERT_TRUE(agent->set_outside_allowed(true));
  ASSERT_TRUE(agent->answer_direct("viewer", theirs));
  agent->stop();
  EXPECT_EQ(*live, 0);
  // Outside access was still on when sharing stopped, so stopping alone must be enough to refuse.
  EXPECT_FALSE(agent->answer_direct("viewer", theirs));
  EXPECT_EQ(*live, 0);
}

// An answer costs a socket and seconds of punching: a viewer's new offer replaces its
// meeting, and past sixteen in all a new viewer is refused.
TEST_F(OutsideAccessTest, OneMeetingPerViewerAndSixteenInAll) {
  auto live = std::make_shared<std::atomic<int>>(0);
  agent::Services s = services();
  s.direct = counted_answers(live);
  auto agent = setup.start_with(setup.options(true), std::move(s));
  ASSERT_TRUE(agent->set_outside_allowed(true));
  const std::vector<SocketAddress> theirs{SocketAddress::v4({10, 0, 0, 2}, 5000)};
  ASSERT_TRUE(agent->answer_direct("a", theirs));
  ASSERT_TRUE(agent->answer_direct("a", theirs));
  EXPECT_EQ(*live, 1);
  // Viewers v1 to v15 join "a", which makes 15 + 1 = 16.
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(agent->answer_direct("v" + std::to_string(i), theirs));
  EXPECT_EQ(*live, 16);
  auto late = agent->answer_direct("late", theirs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "too many direct paths at once");
  EXPECT_EQ(*live, 16);
  // A viewer who already has a meeting is still answered at the limit, since the replacement
  // leaves the total at 16.
  EXPECT_TRUE(agent->answer_direct("a", theirs));
  EXPECT_EQ(*live, 16);
  agent->stop();
  EXPECT_EQ(*live, 0);
}

TEST_F(OutsideAccessTest, LinksNameThisComputer) {
  {
    auto agent = start("127.0.0.1");
    std::string letters = agent->code();
    std::erase(letters, '-');
    EXPECT_EQ(agent->phone_link(), "quillmere://join?code=" + letters +
                                       "&at=127.0.0.1:" + std::to_string(agent->port()));
    EXPECT_EQ(agent->browser_link(), "https://127.0.0.1:" + std::to_string(agent->browser_port()));
    // Stopped and released before the second agent starts from the same setup.
    agent->stop();
  }
  auto agent = start("0.0.0.0");
  const std::string own = SocketAddress::v4(net::local_ip(), 0).address_text();
  EXPECT_EQ(agent->browser_link(), "https://" + own + ":" + std::to_string(agent->browser_port()));
  EXPECT_NE(agent->phone_link().find("&at=" + own + ":"), std::string::npos);
}

}  // namespace
}  // namespace qm::testing
