/*
 * Exercises the host's side of the relay: registering, learning a room, answering calls, noticing
 * a dead relay and coming back after a wait. A host runs in the background, so the tests watch it
 * from outside, through the requests the relay recorded, the lines the host reported and `room()`,
 * and poll these with `relay.wait_for`. Whatever shapes the relay's behaviour is mostly set before
 * the host starts, because registration begins at once. The timing tests compare the recorded
 * arrival times with the back-off limits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/client/relay/relay_support.hpp"

namespace qm::relay::testing {
namespace {

using qm::testing::TestRelay;
using Clock = std::chrono::steady_clock;

class RelayHostTest : public ::testing::Test {
 protected:
  // The variable must hold the relay's address before a test starts its host; `relay` is declared
  // first for that reason.
  RelayHostTest() : set(relay.address()) {}

  // The host gets a callback into `lines`. Tests keep the host in a local variable, so it is gone
  // before the fixture's members are.
  Host start(Limits limits = quick_limits(), std::string room = "") {
    return Host::start(SECRET, std::move(room), agent->port(), limits, lines.report());
  }
  // The relay records joins and answered calls as well; the "host/" prefix picks out the
  // registrations, kept in the relay's order so that their times can be compared.
  std::vector<TestRelay::Request> registrations() {
    std::vector<TestRelay::Request> out;
    for (auto& request : relay.requests()) {
      if (request.path.starts_with("host/")) out.push_back(request);
    }
    return out;
  }

  TestRelay relay;
  RelayVariable set;
  Result<net::Listener> agent = net::Listener::bind("127.0.0.1", 0);
  Lines lines;
};

// The wanted room travels in the query of the registration, and `room()` has a value once the
// relay has named one.
TEST_F(RelayHostTest, RegistersWithItsSecretAndLearnsTheRoom) {
  Host host = start(quick_limits(), "ROOM");
  ASSERT_TRUE(relay.wait_for([&] { return host.room() == "ROOM"; }));
  const auto requests = registrations();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "host/" + id_for(SECRET) + "?room=ROOM");
  EXPECT_TRUE(requests[0].token);

  // The relay goes away: the room is forgotten, then asked for again.
  relay.close_hosts();
  ASSERT_TRUE(relay.wait_for([&] { return registrations().size() == 2; }));
  EXPECT_EQ(registrations()[1].path, "host/" + id_for(SECRET) + "?room=ROOM");
  EXPECT_TRUE(lines.has("relay: connection ended"));
  EXPECT_TRUE(relay.wait_for([&] { return host.room() == "ROOM"; }));
}

// Words are matched exactly: "pong", "roomabc" and "CALL 42" name no room and start no call. Names
// are checked before use, so "room a/b" leaves the earlier "abc" standing and "call ../x" leads to
// no request.
TEST_F(RelayHostTest, WordsFromTheRelay) {
  relay.set_host_texts(std::vector<std::string>{"pong", "roomabc", "CALL 42", "room abc",
                                                "room a/b", "call ../x", "call 42"});
  Host host = start();
  ASSERT_TRUE(relay.wait_for([&] { return host.room() == "abc"; }));
  // "call 42" was answered on its path (the relay knows no such call and refuses it).
  const std::string accept = "accept/" + id_for(SECRET) + "/42";
  ASSERT_TRUE(relay.wait_for([&] {
    for (auto& r : relay.requests()) {
      if (r.path == accept && r.token) return true;
    }
    return false;
  }));
  EXPECT_TRUE(relay.wait_for([&] {
    return lines.has(
        "relay call: No computer has that code. Check it, and that it allows other networks");
  }));
  // Unusable names are left out of every path, and out of the lines too.
  EXPECT_TRUE(lines.has("relay: the relay named a room that can't be used"));
  EXPECT_TRUE(lines.has("relay: the relay announced a call that can't be answered"));
  for (auto& r : relay.requests()) EXPECT_EQ(r.path.find("../x"), std::string::npos);
  EXPECT_EQ(host.room(), "abc");

  // An empty name is a valid one: the room becomes an empty string, which differs from having no
  // room at all, as after a lost connection.
  relay.tell_hosts("room ");
  EXPECT_TRUE(relay.wait_for([&] { return host.room() == ""; }));
}

// After 300 ms of silence the host sends "ping", and after 300 ms more without an answer it gives
// the connection up, forgets the room and registers again.
TEST_F(RelayHostTest, PingThenNoAnswer) {
  relay.set_silent(true);
  Host host = start();
  ASSERT_TRUE(relay.wait_for([&] { return lines.has("relay: no answer"); }, 5s));
  EXPECT_EQ(relay.host_texts().front(), "ping");
  EXPECT_FALSE(host.room());
  EXPECT_TRUE(relay.wait_for([&] { return registrations().size() >= 2; }, 5s));

  // A relay that answers keeps the registration standing.
  relay.set_silent(false);
  relay.close_hosts();
  ASSERT_TRUE(relay.wait_for([&] { return host.room().has_value(); }, 5s));
  const std::size_t before = registrations().size();
  // One second is longer than the 600 ms a dead connection takes to be noticed, so an unanswered
  // ping would show as another registration.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(registrations().size(), before);
  EXPECT_TRUE(host.room());
}

// The wait doubles up to 60 units: 16 gives 32, and 32 gives 60 because 64 is over the top. A
// connection that lasted longer than `standing`, here 60 s, starts again at 1. Exactly 60 s is not
// longer, so 8 still becomes 16.
TEST_F(RelayHostTest, BackOff) {
  Limits limits = quick_limits();
  struct Case {
    unsigned previous;
    std::chrono::milliseconds lasted;
    unsigned next;
  };
  const Case cases[] = {{1, 0ms, 2},   {2, 0ms, 4},  {16, 0ms, 32}, {32, 0ms, 60},
                        {60, 0ms, 60}, {60, 61s, 1}, {1, 61s, 1},   {8, 60s, 16}};
  for (const Case& c : cases) EXPECT_EQ(next_backoff(c.previous, c.lasted, limits), c.next);

  // Refused at once every time: the waits grow 2, 4, 8 units; an unanswered 401 is a line.
  limits.backoff_unit = 40ms;
  relay.set_status(401);
  Host host = start(limits);
  // Four registrations give the three gaps measured below.
  ASSERT_TRUE(relay.wait_for([&] { return registrations().size() >= 4; }, 10s));
  const auto r = registrations();
  const auto gap = [&](std::size_t i) { return r[i + 1].at - r[i].at; };
  // At 40 ms a unit, 2, 4 and 8 units are 80, 160 and 320 ms. These are lower bounds, since a busy
  // machine can only stretch a wait.
  EXPECT_GE(gap(0), 80ms);
  EXPECT_GE(gap(1), 160ms);
  EXPECT_GE(gap(2), 320ms);
  EXPECT_LT(gap(0), gap(1));
  EXPECT_TRUE(lines.has("relay: Signed out"));
  EXPECT_FALSE(host.room());
}

// A host dropped while a refused registration is still on its way reports nothing after
// the drop: its owner may be gone.
TEST_F(RelayHostTest, NothingIsReportedOnceTheHostIsDropped) {
  Limits limits = quick_limits();
  // A tiny unit keeps refused registrations coming, so a drop is likely to meet one on its way;
  // the rounds repeat the attempt.
  limits.backoff_unit = 1ms;
  relay.set_status(401);
  for (int round = 0; round < 20; ++round) {
    {
      Host host = start(limits);
      // Lines stay from round to round, so after the first round this passes at once and the host
      // is dropped just after it starts.
      ASSERT_TRUE(relay.wait_for([&] { return !lines.all().empty(); }, 10s));
    }
    // Counted after the host's destructor has returned; from here on the number must not grow.
    const std::size_t at_drop = lines.all().size();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lines.all().size(), at_drop);
  }
}

TEST_F(RelayHostTest, StandingRegistrationComesBackAtOnce) {
  Limits limits = quick_limits();
  limits.backoff_unit = 1s;
  // The 400 ms sleep outlasts this limit, so the connection counts as having stood.
  limits.standing = 200ms;
  Host host = start(limits);
  ASSERT_TRUE(relay.wait_for([&] { return host.room().has_value(); }));
  std::this_thread::sleep_for(400ms);
  relay.close_hosts();
  ASSERT_TRUE(relay.wait_for([&] { return registrations().size() == 2; }, 5s));
  const auto r = registrations();
  // One unit after a registration that stood, where a short one would wait two.
  EXPECT_GE(r[1].at - r[0].at, 400ms + 1s);
  // The upper bound of 2.3 s lies below the 2.4 s that a wait of two units would need at the
  // least.
  EXPECT_LT(r[1].at - r[0].at, 400ms + 1900ms);
}

// Three calls share one host. Each must carry its own bytes, and dropping the host must end all of
// them on both sides.
TEST_F(RelayHostTest, CallsAtOnceAndDroppingTheHostEndsThem) {
  Host host = start(quick_limits(), "ROOM");
  ASSERT_TRUE(relay.wait_for([&] { return host.room() == "ROOM"; }));
  std::vector<net::Socket> viewers;
  std::vector<net::Socket> calls;
  for (int i = 0; i < 3; ++i) {
    auto joined = join("ROOM");
    ASSERT_TRUE(joined) << joined.error().text();
    auto viewer = net::Socket::connect("127.0.0.1", joined->local.port(), 2s);
    ASSERT_TRUE(viewer);
    viewers.push_back(std::move(*viewer));
    // The call is accepted before the next join, so `calls[i]` belongs to `viewers[i]`.
    auto call = agent->accept(5s);
    ASSERT_TRUE(call && *call);
    calls.push_back(std::move(**call));
  }
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const std::string text = "viewer " + std::to_string(i);
    ASSERT_TRUE(write_text(viewers[i], text));
    EXPECT_EQ(read_bytes(calls[i], text.size()), text);
  }
  { Host gone = std::move(host); }
  // Moving the host into a block of its own destroyed it there, while the sockets outside stay
  // open to see their streams end.
  for (net::Socket& viewer : viewers) EXPECT_TRUE(ends(viewer, 2s));
  for (net::Socket& call : calls) EXPECT_TRUE(ends(call, 2s));
  EXPECT_TRUE(relay.wait_for([&] { return relay.hosts() == 0; }));
}

// The host connects to the viewer port first and answers the relay afterwards. With nothing on
// that port it reports the failed call, sends no "accept/" request, and the joiner runs into its
// `ready` limit.
TEST_F(RelayHostTest, DeadViewerPortLeavesTheRelayUnanswered) {
  const std::uint16_t closed = agent->port();
  // Assigning an error destroys the listener and closes its port, so the number has to be read
  // beforehand.
  agent = fail("closed");
  Host host = Host::start(SECRET, "ROOM", closed, quick_limits(), lines.report());
  ASSERT_TRUE(relay.wait_for([&] { return host.room() == "ROOM"; }));
  Limits limits = quick_limits();
  limits.ready = 500ms;
  auto joined = join("ROOM", limits);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(), NOT_ONLINE_TEXT);
  EXPECT_TRUE(relay.wait_for([&] { return lines.has_prefix("relay call: "); }));
  for (auto& r : relay.requests()) EXPECT_FALSE(r.path.starts_with("accept/"));
}

// A text of 8,005 characters breaks the connection instead of naming a room. The relay sends it
// again after each registration, so the room stays unknown.
TEST_F(RelayHostTest, OversizedTextEndsTheRegistration) {
  relay.set_host_texts(std::vector<std::string>{"room " + std::string(8000, 'a')});
  Host host = start();
  ASSERT_TRUE(relay.wait_for([&] { return registrations().size() >= 2; }, 5s));
  EXPECT_TRUE(lines.has_prefix("relay: "));
  EXPECT_FALSE(host.room());
}

}  // namespace
}  // namespace qm::relay::testing
