// Both roles in one process: the state views two demo computers while it shares itself, and a
// second viewer, in a process of its own, pairs with it over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/process.hpp"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> shown_number(const std::string& out) {
  const auto at = out.find("number ");
  if (at == std::string::npos) return std::nullopt;
  const auto end = out.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return out.substr(at + 7, end - at - 7);
}

TEST(SharingEndToEnd, ASecondViewerPairsWithTheOwnersAnswerWhileTwoComputersAreViewed) {
  testing::AppFixture f;
  AppServices services = f.services();
  services.connect = {};  // real connections to the demo computers
  services.sharing = {};  // full sessions
  StartOptions options;
  options.demo = 2;
  auto made = ViewerApp::create(std::move(options), window::Handle(), services);
  ASSERT_TRUE(made) << made.error().text();
  ViewerApp& app = **made;
  ASSERT_EQ(app.machines.size(), 2u);
  EXPECT_EQ(app.machines[0].saved.name, "Office MacBook");
  EXPECT_EQ(app.machines[1].saved.name, "Windows PC");
  app.focused = 0;
  app.split = Split{0, 1, 0.5f};

  app.set_sharing(true);
  ASSERT_TRUE(app.agent) << app.notice.value_or("");
  app.agent->set_open_door(false);  // the newcomer waits for the owner
  testing::Child peer(
      testing::kViewerPeer,
      {std::to_string(app.agent->port()), app.agent->code(), "Second desk", "3", "60"},
      {{"ASAN_OPTIONS", "detect_leaks=0"}}, f.scratch.path());

  bool answered = false;
  std::optional<int> status;
  const auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    FrameFacts facts;
    facts.content_width = 1280;
    app.tick(f.screens, facts);
    if (auto knock = app.agent->knocking(); knock && !answered) {
      EXPECT_EQ(knock->name, "Second desk");
      if (auto number = shown_number(peer.out())) {
        EXPECT_FALSE(app.agent->answer_knock(knock->id, agent::KnockAnswer::Always, "00") &&
                     *number != "00")
            << "a wrong number lets nobody in";
        answered = app.agent->answer_knock(knock->id, agent::KnockAnswer::Always, *number);
        EXPECT_TRUE(answered);
      }
    }
    status = peer.wait(0ms);
    if (status && app.machines[0].screen && app.machines[1].screen) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered);
  ASSERT_EQ(status, 0) << peer.out() << peer.err();
  EXPECT_NE(peer.out().find("frames 3 "), std::string::npos) << peer.out();
  // The two demo computers' screens arrived and their strips were written.
  EXPECT_TRUE(app.machines[0].screen);
  EXPECT_TRUE(app.machines[1].screen);
  std::size_t strips = 0;
  for (const auto& event : f.log.events) strips += event.starts_with("write");
  EXPECT_GT(strips, 0u);
  bool known = false;
  for (const auto& person : app.agent->people()) known = known || person.name == "Second desk";
  EXPECT_TRUE(known);
}

}  // namespace
}  // namespace qm::viewer
