/*
 * Runs an agent inside the test process and drives it over loopback sockets: a Pairing plays the
 * viewer on its own thread, while the test body plays the owner who answers knocks. With the door
 * closed the two sides meet at the knock, so a test answers it before taking the pairing's result,
 * which would otherwise block. The credential won by pairing is then used to come back on later
 * connections. What the agent's threads do in their own time is awaited through eventually() or
 * the report lines; what a finished call has settled is checked directly.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include "agent/bare_session.hpp"
#include "agent_fixture.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/viewer_message.hpp"

namespace qm::testing {
namespace {

using agent::KnockAnswer;

TEST(Agent, PairsByCodeAndComesBackWithTheCredential) {
  AgentSetup setup;
  auto agent = setup.start();
  const std::string first_code = agent->code();
  // The callback may call the agent back: it runs outside every lock.
  std::atomic<int> changes{0};
  // The callback gets a plain pointer: a shared_ptr captured in it would be held by the agent
  // itself and could keep the agent alive for ever.
  agent::Agent* raw = agent.get();
  agent->on_change([&, raw] {
    (void)raw->knocking();
    (void)raw->code();
    ++changes;
  });

  // The name carries a right-to-left override and a control character. The owner must see "Desk"
  // without them, and the same cleaned name is expected later in the saved file and in watching().
  Pairing pairing(agent->port(), first_code, "Desk\u202e\x01");
  const std::uint64_t knock = wait_for_knock(*agent);
  ASSERT_EQ(agent->knocking()->name, "Desk");
  EXPECT_FALSE(agent->knocking()->guest);
  // A wrong number is only counted.
  EXPECT_FALSE(agent->answer_knock(knock, KnockAnswer::Always, "00x"));
  // number() blocks until the viewer's thread has been given the check number, so it can't be read
  // too early. If none comes within 20 s it is empty, and this answer fails.
  EXPECT_TRUE(agent->answer_knock(knock, KnockAnswer::Always, pairing.number()));
  auto paired = pairing.result();
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_NE(agent->code(), first_code);  // a used code is replaced
  EXPECT_GE(changes, 2);                 // the knock and the accepted code

  // Saved for always: the file holds it, and the viewer comes back without a code.
  auto saved = agent::load_saved(setup.folder.path());
  // Two layers are tested: that loading succeeded, and that it found a saved state.
  ASSERT_TRUE(saved && *saved);
  ASSERT_TRUE((*saved)->viewers.contains(paired->credential.id));
  EXPECT_EQ((*saved)->viewers.at(paired->credential.id).name, "Desk");

  auto channel = come_back(agent->port(), paired->credential);
  ASSERT_TRUE(channel) << channel.error().text();
  // The pairing connection, still owned by paired, and this channel belong to one viewer, so the
  // name is expected once and not twice.
  ASSERT_TRUE(eventually([&] { return agent->watching() == std::vector<std::string>{"Desk"}; }));

  // Messages flow both ways through the session.
  std::string pulse;
  ViewerMessage::serialize(ViewerMessage{ViewerMessage::Pulse{}}, pulse);
  ASSERT_TRUE(channel->writer.send(as_bytes(pulse)));
  // come_back has already read the Hello, so the next message has to be the answer to the pulse.
  auto reply = channel->reader.receive();
  ASSERT_TRUE(reply);
  auto decoded = AgentMessage::decode(*reply);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::holds_alternative<AgentMessage::Pulse>(decoded->message.value));

  // A forgotten viewer's session ends, and it can't come back.
  ASSERT_TRUE(agent->forget_viewers());
  ASSERT_TRUE(eventually([&] { return agent->watching().empty(); }));
  auto again = come_back(agent->port(), paired->credential);
  EXPECT_FALSE(again);
  EXPECT_TRUE(setup.reports.wait_for("viewer: unknown device"));
  agent->stop();
}

// The blocks share one agent and depend on their order. The owner's refusal and then the three
// mistyped numbers make the two refusals that lock out the last newcomer; the wrong code at the
// start still lets the second block reach a knock.
TEST(Agent, RefusalsEndTheNewcomersConnection) {
  AgentSetup setup;
  auto agent = setup.start();
  {
    Pairing wrong(agent->port(), "ABCD-EFGH");
    auto result = wrong.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "That code isn't right");
    EXPECT_TRUE(setup.reports.wait_for("viewer: wrong pairing code"));
  }
  {
    Pairing refused(agent->port(), agent->code());
    const std::uint64_t knock = wait_for_knock(*agent);
    // Refusing needs no check number, so an empty one is accepted here.
    EXPECT_TRUE(agent->answer_knock(knock, KnockAnswer::Refuse, ""));
    auto result = refused.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "They didn't let you in");
    EXPECT_TRUE(setup.reports.wait_for("viewer: someone wasn't let in"));
  }
  {
    // Three wrong numbers refuse the newcomer.
    Pairing mistyped(agent->port(), agent->code());
    const std::uint64_t knock = wait_for_knock(*agent);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(agent->answer_knock(knock, KnockAnswer::Watch, "x"));
    EXPECT_FALSE(mistyped.result());
  }
  // Two refusals in a row: locked out for 10 s.
  {
    // The lockout is met before any knock, so result() returns although nobody answers. Nothing
    // advances the setup's clock in this test.
    Pairing locked(agent->port(), agent->code());
    auto result = locked.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Too many attempts. Wait a minute and try again");
    EXPECT_TRUE(
        setup.reports.wait_for("viewer: Too many attempts. Wait a few minutes and try again"));
  }
  agent->stop();
}

TEST(Agent, VisitCodeLetsOneGuestIn) {
  AgentSetup setup;
  auto agent = setup.start();
  ASSERT_TRUE(agent->invite());
  const std::string visit = *agent->invitation();

  Pairing guest(agent->port(), visit, "Guest");
  const std::uint64_t knock = wait_for_knock(*agent);
  EXPECT_TRUE(agent->knocking()->guest);
  // Watch lets the guest in without control, which may_control confirms below.
  EXPECT_TRUE(agent->answer_knock(knock, KnockAnswer::Watch, guest.number()));
  auto paired = guest.result();
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_FALSE(agent->invitation());
  EXPECT_FALSE(agent->may_control(paired->credential.id));

  // The visit code was used up by the first guest, so the same code now fails without a knock.
  Pairing second(agent->port(), visit, "Other");
  EXPECT_FALSE(second.result());
  EXPECT_TRUE(setup.reports.wait_for("viewer: no guest is expected"));

  // The guest comes back with the credential while it is fresh, and not 300 s after leaving.
  const Credential credential = paired->credential;
  paired = fail("left");  // the pairing connection goes on as a session: end it
  {
    // The channel lives only in this block; leaving it closes the connection and starts the
    // guest's time away.
    auto channel = come_back(agent->port(), credential);
    ASSERT_TRUE(channel) << channel.error().text();
  }
  // The session must be seen to end before the clock moves. If the clock jumped first, the leaving
  // would be noted at the later time and the credential would still be fresh at the last check.
  ASSERT_TRUE(eventually([&] { return agent->watching().empty(); }));
  setup.clock->advance(std::chrono::seconds(300));
  EXPECT_FALSE(come_back(agent->port(), credential));
  agent->stop();
}

TEST(Agent, DemoDoorLetsPairingCodesStraightIn) {
  AgentSetup setup;
  auto agent = setup.start(true);
  const std::string code = agent->code();
  // Nobody answers a knock here: with the open door, result() must come back by itself.
  Pairing pairing(agent->port(), code);
  auto paired = pairing.result();
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(agent->code(), code);  // the door stays open with the same code

  auto channel = come_back(agent->port(), paired->credential);
  ASSERT_TRUE(channel);
  std::string input;
  ViewerMessage::serialize(
      ViewerMessage{ViewerMessage::Input{InputEvent{InputEvent::Key{"A", true}}}}, input);
  ASSERT_TRUE(channel->writer.send(as_bytes(input)));
  // The key press crosses a socket and is handled on the agent's side, so it may show up only some
  // time after send() returns.
  ASSERT_TRUE(eventually([&] { return agent->demo_inputs().size() == 1; }));

  // With the door shut a newcomer knocks again.
  agent->set_open_door(false);
  // The open door left the code unchanged, so the same code is still right and only the knock is
  // new.
  Pairing knocking(agent->port(), code);
  const std::uint64_t knock = wait_for_knock(*agent);
  // The answer also lets the viewer's thread finish. A future from std::async waits in its
  // destructor, so an unanswered pairing would hold up the end of the test.
  EXPECT_TRUE(agent->answer_knock(knock, KnockAnswer::Refuse, ""));
  EXPECT_FALSE(knocking.result());
  agent->stop();
}

TEST(Agent, DemoInputKeepsTheLatest) {
  AgentSetup setup;
  auto agent = setup.start(true);
  // One more than fits: with a limit of 3 the texts would be "0" to "3", "0" would be dropped, and
  // "1" to "3" would remain in order.
  const std::size_t sent = agent::DEMO_INPUT_LIMIT + 1;
  for (std::size_t i = 0; i < sent; ++i) {
    agent->record_demo_input(InputEvent{InputEvent::Text{std::to_string(i)}});
  }
  const auto kept = agent->demo_inputs();
  ASSERT_EQ(kept.size(), agent::DEMO_INPUT_LIMIT);
  EXPECT_EQ(std::get<InputEvent::Text>(kept.front().value).text, "1");
  EXPECT_EQ(std::get<InputEvent::Text>(kept.back().value).text, std::to_string(sent - 1));
}

TEST(Agent, BadPeerInputEndsOnlyThatConnection) {
  AgentSetup setup;
  agent::Services services = setup.services();
  // Shortened so that the silent connection runs into its limit while the test waits.
  services.opening_limit = 300ms;
  auto agent = setup.start_with(setup.options(true), services);

  // Sends nothing and stays open to the end of the test, so it is the time limit that ends it and
  // not a close from this side.
  net::Socket silent = connect_from("127.0.0.1", agent->port());
  net::Socket odd = connect_from("127.0.0.1", agent->port());
  // The first byte on a connection picks its mode, and 9 is none that the agent knows.
  const std::uint8_t mode = 9;
  ASSERT_TRUE(odd.write_all({&mode, 1}));
  EXPECT_TRUE(setup.reports.wait_for("viewer: unknown connection mode 9"));
  EXPECT_TRUE(setup.reports.wait_for("viewer: read timed out"));

  // The demo door needs no answer, so this pairing shows by itself that the agent still serves
  // others after both failures.
  Pairing good(agent->port(), agent->code());
  EXPECT_TRUE(good.result());
  agent->stop();
}

TEST(Agent, ABurstFromOneAddressDoesNotStarveAnother) {
  AgentSetup setup;
  auto agent = setup.start(true);
  // Loopback addresses may each have 16 connections in their opening.
  std::vector<net::Socket> burst;
  // The sockets send nothing, so they stay in their opening, and the vector keeps them open;
  // closing one would give its place back.
  for (int i = 0; i < 16; ++i) burst.push_back(connect_from("127.0.0.2", agent->port()));
  // The seventeenth from this address. Its connect still succeeds, since TCP completes the
  // handshake before the agent can turn it away, so the refusal shows only in the read below.
  net::Socket over = connect_from("127.0.0.2", agent->port());
  std::uint8_t byte = 0;
  auto closed = over.read_some({&byte, 1}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(closed);
  // A read of 0 bytes is the end of the stream. Had the agent merely kept silent, the read would
  // have failed at its 10 s deadline instead.
  EXPECT_EQ(*closed, 0u);  // closed at once, without a word

  Pairing other(agent->port(), agent->code(), "Desk", "127.0.0.3");
  auto paired = other.result();
  EXPECT_TRUE(paired) << paired.error().text();

  // Thirty-two in their opening from all addresses: the next is closed whatever its address.
  for (int i = 0; i < 16; ++i) burst.push_back(connect_from("127.0.0.4", agent->port()));
  // The two bursts make 16 + 16 = 32; the pairing in between is past its opening. This address has
  // no other connection, so only the overall limit can close it.
  net::Socket beyond = connect_from("127.0.0.5", agent->port());
  closed = beyond.read_some({&byte, 1}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
  agent->stop();
}

TEST(Agent, SeventeenthSessionIsTurnedAway) {
  AgentSetup setup;
  auto agent = setup.start(true);
  Pairing pairing(agent->port(), agent->code());
  auto paired = pairing.result();
  ASSERT_TRUE(paired);
  // The pairing connection goes on as the first session.
  std::vector<secure::SecureChannel> sessions;
  // Counting starts at 1 because paired holds the first place. With a limit of 16 this adds 15
  // sessions, each kept in the vector, since a dropped channel would end its session and make room
  // for the one meant to be refused.
  for (unsigned i = 1; i < agent::SESSION_LIMIT; ++i) {
    auto channel = come_back(agent->port(), paired->credential);
    ASSERT_TRUE(channel) << i << ": " << channel.error().text();
    sessions.push_back(std::move(*channel));
  }
  EXPECT_FALSE(come_back(agent->port(), paired->credential));
  EXPECT_TRUE(setup.reports.wait_for("viewer: too many viewers"));
  // One viewer on sixteen connections is here until the last of them ends.
  EXPECT_EQ(agent->watching().size(), 1u);
  agent->stop();
}

TEST(Agent, StopFreesThePortsForAnImmediateRestart) {
  AgentSetup setup;
  auto first = setup.start(true);
  agent::Options options = setup.options(true);
  // The first agent lets the system pick a free port, and the rounds below then insist on that
  // same port.
  options.port = first->port();
  first->stop();
  first.reset();
  // Each round leaves connections that the agent closed from its side, which TCP can keep in
  // TIME_WAIT for a while. The next round must be able to bind the port in spite of them.
  for (int round = 0; round < 10; ++round) {
    auto started = agent::Agent::start(options, setup.services());
    ASSERT_TRUE(started) << round << ": " << started.error().text();
    auto agent = std::move(started).value();
    // A session running when sharing stops doesn't hold the port either.
    Pairing pairing(agent->port(), agent->code());
    auto paired = pairing.result();
    ASSERT_TRUE(paired);
    auto channel = come_back(agent->port(), paired->credential);
    ASSERT_TRUE(channel);
    agent->stop();
    // stop() ends running sessions, so the viewer's read fails instead of waiting, and the connect
    // below finds no listener.
    EXPECT_FALSE(channel->reader.receive());
    EXPECT_FALSE(net::Socket::connect("127.0.0.1", options.port, 5s));
  }
}

TEST(Agent, StartFailsWhenAPortIsTaken) {
  AgentSetup setup;
  // The listener is kept in probe so that the port stays taken while the agent tries to start.
  auto probe = net::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const std::uint16_t port = probe->port();
  agent::Options options = setup.options();
  options.port = port;
  auto taken = agent::Agent::start(options, setup.services());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "Port " + std::to_string(port) + " is in use. Is Quillmere already running?");
  // The message is written for the owner; the underlying error has to be kept as its cause.
  ASSERT_NE(taken.error().cause(), nullptr);

  // Only the browser port taken: it is named, and the viewer port is free again after.
  probe = net::Listener::bind("127.0.0.1", 0);
  const std::uint16_t browser = probe->port();
  // The browser port is the one after the viewer port. If the system gave 40001 to probe, the
  // agent is told 40000 and meets the taken port as its second.
  options.port = static_cast<std::uint16_t>(browser - 1);
  auto beside = agent::Agent::start(options, setup.services());
  if (beside) GTEST_SKIP() << "the port below was taken by someone else";
  EXPECT_EQ(beside.error().message(),
            "Port " + std::to_string(browser) + " is in use. Is Quillmere already running?");
  // A start that fails halfway must let go of the port it had already bound.
  EXPECT_TRUE(net::Listener::bind("127.0.0.1", options.port));
}

TEST(Agent, StateFileIsWrittenAtStartAndADamagedOneStopsIt) {
  AgentSetup setup;
  {
    auto agent = setup.start();
    // Read while the agent is still running, so the file must have been written by start and not
    // by stop.
    auto saved = agent::load_saved(setup.folder.path());
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->machine_id, agent->machine_id());
    EXPECT_EQ(agent->machine_id().size(), 32u);
    // These are the settings of a fresh folder: control and staying awake on, browsers and outside
    // access off.
    EXPECT_TRUE((*saved)->allow_control && (*saved)->stay_awake);
    EXPECT_FALSE((*saved)->browser || (*saved)->outside.on);
    agent->stop();
    // The same computer keeps its identity.
    EXPECT_EQ(setup.start()->machine_id(), (*saved)->machine_id);
  }
  // The JSON breaks off after its key. The agent must refuse to start and name the file, not carry
  // on with a new identity.
  write_bytes(setup.folder / "sharing.json", as_bytes("{\"machine_id\":"));
  auto started = agent::Agent::start(setup.options(), setup.services());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("sharing.json"), std::string::npos)
      << started.error().text();
}

// Counts shutdowns in a counter owned by the test, because the agent owns the server and may
// destroy it before the test looks. The counter must outlive the agent.
class FakeBrowserServer final : public agent::BrowserServer {
 public:
  explicit FakeBrowserServer(std::atomic<int>& shutdowns) : shutdowns_(shutdowns) {}
  void shutdown() override { ++shutdowns_; }

 private:
  std::atomic<int>& shutdowns_;
};

TEST(Agent, BrowserServerRestartsAndStops) {
  AgentSetup setup;
  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
  agent::Services services = setup.services();
  // The listener is taken by value and closed on return, so the fake itself holds no port. The
  // counters are captured by reference and are declared before the agent, so they outlive it.
  services.browsers = [&](std::shared_ptr<agent::Agent>,
                          net::Listener listener) -> Result<std::unique_ptr<agent::BrowserServer>> {
    EXPECT_NE(listener.port(), 0);
    ++starts;
    return std::unique_ptr<agent::BrowserServer>(std::make_unique<FakeBrowserServer>(shutdowns));
  };
  auto agent = setup.start_with(setup.options(), services);
  EXPECT_EQ(starts, 0);
  ASSERT_TRUE(agent->set_browsers_allowed(true));
  // Allowing browsers again is a restart: a second server is made and the first is shut down,
  // giving 2 starts and 1 shutdown.
  ASSERT_TRUE(agent->set_browsers_allowed(true));
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(shutdowns, 1);
  ASSERT_TRUE(agent->set_browsers_allowed(false));
  EXPECT_EQ(shutdowns, 2);
  EXPECT_FALSE((*agent::load_saved(setup.folder.path()))->browser);
  ASSERT_TRUE(agent->set_browsers_allowed(true));
  const std::uint16_t browser_port = agent->browser_port();
  agent->stop();
  // The three servers made in this test have each been shut down once, the last of them by stop().
  EXPECT_EQ(shutdowns, 3);
  EXPECT_TRUE(net::Listener::bind("127.0.0.1", browser_port));
}

}  // namespace
}  // namespace qm::testing
