// The demo agent's made-up strained program, seen and stopped through the program's own viewer
// connection.

#include <gtest/gtest.h>

#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"
#include "tests/agent/session/demo_agent.hpp"
#include "tools/private_services.hpp"

namespace qm::session {
namespace {

using qm::testing::eventually;

TEST(SessionStrain, TheDemoStrainReachesTheViewerAndGoesWhenStopped) {
  // Declared before the agent, so the variable is set while the agent is built and is put back
  // only after the agent is gone.
  qm::testing::ScopedEnv strain("QUILLMERE_DEMO_STRAIN", "/tmp/Big Editor.app");
  testing::DemoAgent demo;
  const auto address = SocketAddress::v4({127, 0, 0, 1}, demo.agent->port());
  auto paired = connection::pair(connection::PairTarget{connection::PairTarget::Address{address}},
                                 demo.agent->code(), "Desk", [](const std::string&) {});
  ASSERT_TRUE(paired) << paired.error().text();

  connection::Services services;
  // A player that always fails lets the connection run on a machine without sound.
  services.sound = []() -> Result<std::unique_ptr<connection::SoundPlayer>> {
    return fail("no speakers here");
  };
  auto viewer = connection::Connection::start(
      address, std::nullopt, paired->credential, [] {}, std::move(services));
  // Each poll also acknowledges and clears the waiting updates, all under the connection's lock,
  // as nothing else in this test consumes them. The result is empty while the connection is not
  // up, as well as when no program is reported.
  auto reported = [&] {
    std::scoped_lock lock(viewer.guarded().mutex);
    connection::Shared& s = viewer.guarded().shared;
    for (auto& u : s.updates) s.post(ViewerMessage::Ack{u.seq});
    s.updates.clear();
    return s.status == connection::Status::Connected ? s.state.strain : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return reported().has_value(); }));
  // The name is the last part of the path in the variable: /tmp/Big Editor.app becomes Big
  // Editor.app.
  EXPECT_EQ(reported(), (Strain{7, "Big Editor.app", 18657, true, std::nullopt}));

  viewer.send(ViewerMessage::StopProgram{8});  // not the reported one: nothing happens
  viewer.send(ViewerMessage::StopProgram{7});
  // The agent drops the program first. The viewer learns of it through a later state, hence the
  // second wait.
  ASSERT_TRUE(eventually([&] { return demo.agent->strain() == std::nullopt; }));
  ASSERT_TRUE(eventually([&] { return !reported().has_value(); }));
}

}  // namespace
}  // namespace qm::session
