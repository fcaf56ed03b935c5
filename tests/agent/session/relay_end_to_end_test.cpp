// A viewer on "another network" pairs with a demo agent through the relay and comes back
// to it by its relay id, all over loopback through the test relay.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"
#include "client/direct/mover.hpp"
#include "client/relay/relay.hpp"
#include "tests/agent/session/demo_agent.hpp"
#include "tools/relay/test_relay.hpp"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;

template <class F>
auto with(connection::Connection& c, F&& f) {
  std::scoped_lock lock(c.guarded().mutex);
  return f(c.guarded().shared);
}

// The agent's outside code once the relay gave it one, as the room and the code to pair with
// (both empty when none came).
std::pair<std::string, std::string> outside_parts(agent::Agent& agent) {
  std::optional<std::string> outside;
  if (!eventually([&] { return (outside = agent.outside_code()).has_value(); })) return {};
  const std::size_t dash = outside->find('-');
  return {outside->substr(0, dash), outside->substr(dash + 1)};
}

connection::Timings quick() {
  connection::Timings t;
  t.lan_connect = 300ms;
  t.lan_connect_with_relay = 300ms;
  t.retry = 100ms;
  t.pause_step = 50ms;
  return t;
}

TEST(RelayEndToEndTest, PairsByOutsideCodeAndComesBackThroughTheRelay) {
  auto relay = std::make_unique<qm::testing::TestRelay>();
  const std::uint16_t relay_port = relay->port();
  setenv(relay::ADDRESS_VARIABLE, relay->address().c_str(), 1);

  testing::DemoAgent demo;
  ASSERT_TRUE(demo.agent->set_outside_allowed(true));
  const auto [room, code] = outside_parts(*demo.agent);
  ASSERT_FALSE(room.empty());

  connection::Services services = connection::Services::standard();
  services.direct = nullptr;  // this one stays on the relay
  auto paired = connection::pair(
      connection::PairTarget{connection::PairTarget::Relay{room}}, code, "Desk",
      [](const std::string&) {}, services.relay.get(), quick());
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->hello.machine_name, "Shared");
  ASSERT_TRUE(paired->answer);
  EXPECT_EQ(paired->answer, demo.agent->relay_id());

  // No local address at all: only the relay leads there.
  services.sound = []() -> Result<std::unique_ptr<connection::SoundPlayer>> {
    return fail("no speakers here");
  };
  auto viewer = connection::Connection::start(
      SocketAddress(), paired->answer, paired->credential, [] {}, std::move(services), quick());
  const auto relayed = [&] {
    return with(viewer, [](connection::Shared& s) {
      return s.status == connection::Status::Connected && s.relayed;
    });
  };
  ASSERT_TRUE(eventually(relayed));
  std::vector<connection::Update> updates;
  ASSERT_TRUE(eventually([&] {
    auto taken = with(viewer, [](connection::Shared& s) { return std::exchange(s.updates, {}); });
    updates.insert(updates.end(), taken.begin(), taken.end());
    return !updates.empty();
  }));
  EXPECT_EQ(updates.front().width, 640u);
  ASSERT_FALSE(updates.front().pictures.empty());
  EXPECT_EQ(updates.front().pictures.front().bgra().size(),
            std::size_t(updates.front().pictures.front().width) *
                updates.front().pictures.front().height * 4);
  viewer.send(ViewerMessage::Ack{updates.front().seq});
  viewer.send(ViewerMessage::Input{InputEvent::MouseMove{0.25, 0.75}});
  ASSERT_TRUE(eventually([&] { return demo.agent->demo_inputs().size() == 1; }));

  // The relay restarts: the agent registers again under its saved room and the viewer is
  // back through it.
  relay.reset();
  ASSERT_TRUE(eventually([&] {
    return with(viewer,
                [](connection::Shared& s) { return s.status != connection::Status::Connected; });
  }));
  relay = std::make_unique<qm::testing::TestRelay>(relay_port);
  ASSERT_TRUE(demo.setup.reports.wait_for("relay: "));
  ASSERT_TRUE(eventually(relayed, 30s));
  bool asked = false;
  for (auto& request : relay->requests()) {
    asked |= request.path.starts_with("host/") && request.path.ends_with("?room=" + room);
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(demo.agent->outside_code(), room + "-" + code);
  setenv(relay::ADDRESS_VARIABLE, "", 1);
}

// Paired through the relay, the session moves onto the direct path between this computer's
// own addresses; frames and input go on there. Switching outside access off ends the path.
TEST(DirectEndToEnd, RelayedSessionMovesOntoTheDirectPath) {
  direct::Limits no_stun;
  no_stun.stun_rounds = 0;
  auto probe = direct::gather_candidates({"127.0.0.1", 9}, no_stun);
  ASSERT_TRUE(probe);
  if (probe->candidates.empty()) GTEST_SKIP() << "no usable interface address";
  auto relay = std::make_unique<qm::testing::TestRelay>();
  setenv(relay::ADDRESS_VARIABLE, relay->address().c_str(), 1);
  testing::DemoAgent demo;
  ASSERT_TRUE(demo.agent->set_outside_allowed(true));
  const auto [room, code] = outside_parts(*demo.agent);
  ASSERT_FALSE(room.empty());

  connection::Services services = connection::Services::standard();
  services.direct = direct::mover({"127.0.0.1", 9}, no_stun);
  services.sound = []() -> Result<std::unique_ptr<connection::SoundPlayer>> {
    return fail("no speakers here");
  };
  auto paired = connection::pair(
      connection::PairTarget{connection::PairTarget::Relay{room}}, code, "Desk",
      [](const std::string&) {}, services.relay.get(), quick());
  ASSERT_TRUE(paired) << paired.error().text();
  auto viewer = connection::Connection::start(
      SocketAddress(), paired->answer, paired->credential, [] {}, std::move(services), quick());
  const auto on_direct = [&] {
    return with(viewer, [](connection::Shared& s) {
      return s.status == connection::Status::Connected && s.direct;
    });
  };
  ASSERT_TRUE(eventually(on_direct, 30s));
  std::vector<connection::Update> updates;
  ASSERT_TRUE(eventually([&] {
    auto taken = with(viewer, [](connection::Shared& s) { return std::exchange(s.updates, {}); });
    updates.insert(updates.end(), taken.begin(), taken.end());
    return !updates.empty();
  }));
  viewer.send(ViewerMessage::Ack{updates.back().seq});
  viewer.send(ViewerMessage::Input{InputEvent::MouseMove{0.5, 0.5}});
  ASSERT_TRUE(eventually([&] { return !demo.agent->demo_inputs().empty(); }));
  // Outside access off: the meeting and its path end, and the session leaves it.
  ASSERT_TRUE(demo.agent->set_outside_allowed(false));
  ASSERT_TRUE(eventually([&] { return !on_direct(); }));
  setenv(relay::ADDRESS_VARIABLE, "", 1);
}

}  // namespace
}  // namespace qm::session
