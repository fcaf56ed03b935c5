// The --show scenes: what each sets up in a new state, names compared exactly, and the
// people scenes refused outside demo mode before anything is changed.
#include <gtest/gtest.h>

#include "tests/viewer/app_fixture.hpp"
#include "tools/eventually.hpp"
#include "viewer/app/scenes.hpp"

namespace qm::viewer {
namespace {

using testing::AppFixture;
// The setup step (the test fixture has a member named Setup).
using Step = viewer::Setup;
using namespace std::chrono_literals;

// Starts the app with the given scene. No demo value means outside demo mode, while 0 is demo mode
// without computers, so the two must not be confused. The fixture has to outlive the app it makes.
Result<std::unique_ptr<ViewerApp>> open(AppFixture& f, std::optional<std::uint64_t> demo,
                                        std::optional<std::string> scene) {
  StartOptions options;
  options.demo = demo;
  options.show = std::move(scene);
  return f.make(std::move(options));
}

// The last rows are names that differ by capitals, a trailing space or being empty: the app still
// starts, and ends up in the same state as a scene that found nothing to do.
TEST(Scenes, EachSetsUpItsStateAndOtherNamesDoNothing) {
  struct Case {
    const char* scene;
    Step setup;
    Tab tab;
    bool sharing;
  };
  const Case cases[] = {
      {"find", Step::Find, Tab::Desk, false},
      {"welcome", Step::Welcome, Tab::Desk, false},
      {"setup-share", Step::Share, Tab::Desk, true},
      {"help", Step::Done, Tab::Help, false},
      {"account", Step::Done, Tab::Account, false},
      {"sharing", Step::Done, Tab::Share, true},
      {"outside", Step::Done, Tab::Share, true},
      {"permissions", Step::Done, Tab::Share, true},
      // Without computers the desk scenes focus nothing.
      {"focus", Step::Done, Tab::Desk, false},
      {"split", Step::Done, Tab::Desk, false},
      {"Pair", Step::Done, Tab::Desk, false},
      {"Help", Step::Done, Tab::Desk, false},
      {"sharing ", Step::Done, Tab::Desk, false},
      {"", Step::Done, Tab::Desk, false},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, so that no step, tab or sharing state carries over from the
    // scene before.
    AppFixture f;
    auto app = open(f, 0, c.scene);
    ASSERT_TRUE(app) << c.scene << ": " << app.error().text();
    ViewerApp& a = **app;
    EXPECT_EQ(a.setup, c.setup) << c.scene;
    EXPECT_EQ(a.tab, c.tab) << c.scene;
    EXPECT_EQ(a.sharing, c.sharing) << c.scene;
    // Sharing switched on must come with an agent, and sharing off with none. The notice is
    // printed because it can tell why a start failed.
    EXPECT_EQ(static_cast<bool>(a.agent), c.sharing) << c.scene << a.notice.value_or("");
    EXPECT_FALSE(a.focused) << c.scene;
    EXPECT_EQ(a.asked_screen, std::string(c.scene) == "permissions") << c.scene;
    if (a.agent) {
      EXPECT_EQ(a.agent->outside_allowed(), std::string(c.scene) == "outside") << c.scene;
    }
  }
  // Checks that the names are known without opening them, since the table above leaves these
  // scenes out.
  for (const char* name : {"pair", "join", "elsewhere", "strain", "people", "guest", "newcomer"}) {
    EXPECT_TRUE(is_scene(name)) << name;
  }
  EXPECT_FALSE(is_scene("Pair"));
}

TEST(Scenes, PeopleGuestAndNewcomerAreRefusedOutsideDemoModeBeforeAnythingChanges) {
  for (const char* scene : {"people", "guest", "newcomer"}) {
    AppFixture f;
    // Sharing was on: a start that went ahead would switch it on and write the file.
    Saved saved;
    saved.sharing = true;
    saved.setup = Step::Welcome;
    ASSERT_TRUE(save_machines(f.folder(), saved));
    // The file is kept as text and compared as a whole below, so even a rewrite that changed just
    // one setting would show.
    const std::string before = f.read_machines();
    const auto started = Clock::now();
    auto app = open(f, std::nullopt, scene);
    ASSERT_FALSE(app) << scene;
    // The refusal has to come early in the start: the limit of two seconds would catch a version
    // that first sets up sharing or waits for something.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(app.error().text(),
              std::string("--show ") + scene +
                  " works only with --demo: it pairs made-up people with this computer's "
                  "sharing, and nobody could let them in");
    EXPECT_EQ(f.read_machines(), before);
    EXPECT_TRUE(f.links.empty()) << "connections started";
  }
  // Every other scene still works without demo mode.
  AppFixture f;
  EXPECT_TRUE(open(f, std::nullopt, "help"));
}

// Sorted, so that the comparisons do not depend on the order in which the agent lists its people.
std::vector<std::string> names(agent::Agent& agent) {
  std::vector<std::string> out;
  for (const agent::Person& p : agent.people()) out.push_back(p.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Scenes, TheDemoPeopleArePairedAndTheGuestAndNewcomerArrive) {
  using Names = std::vector<std::string>;
  {
    AppFixture f;
    auto app = open(f, 0, "people");
    ASSERT_TRUE(app) << app.error().text();
    ViewerApp& a = **app;
    ASSERT_TRUE(a.agent);
    EXPECT_EQ(a.tab, Tab::Share);
    EXPECT_EQ(names(*a.agent), (Names{"Lio's iPhone", "MacBook Air"}));
    EXPECT_FALSE(a.agent->outside_allowed());
    // The people scene makes a guest code but leaves nobody waiting at the door. The two scenes
    // below differ from it by a knock.
    EXPECT_TRUE(a.agent->invitation());
    EXPECT_FALSE(a.agent->knocking());
  }
  {
    AppFixture f;
    auto app = open(f, 0, "guest");
    ASSERT_TRUE(app) << app.error().text();
    agent::Agent& agent = *(*app)->agent;
    // A guest always waits for the owner, open door or not.
    EXPECT_TRUE(qm::testing::eventually([&] { return agent.knocking().has_value(); }));
    const auto knock = agent.knocking();
    // The knock arrives some time after the app has started, hence the polling above. EXPECT_TRUE
    // does not end the test when the wait runs out, so this assertion guards the reads through the
    // optional that follow.
    ASSERT_TRUE(knock);
    EXPECT_EQ(knock->name, "Ivo's MacBook Pro");
    EXPECT_TRUE(knock->guest);
  }
  {
    AppFixture f;
    auto app = open(f, 0, "newcomer");
    ASSERT_TRUE(app) << app.error().text();
    agent::Agent& agent = *(*app)->agent;
    EXPECT_TRUE(qm::testing::eventually([&] { return agent.knocking().has_value(); }));
    const auto knock = agent.knocking();
    ASSERT_TRUE(knock);
    EXPECT_EQ(knock->name, "Office Windows PC");
    EXPECT_FALSE(knock->guest);
    // It waits for the owner: nobody new among the people.
    EXPECT_EQ(names(agent).size(), 2u);
  }
}

// The demo number is how many computers there are to focus. With 2, split focuses index 0 and puts
// index 1 on the right; with 1 it still focuses index 0 but has nothing for the right side, so no
// split is made.
TEST(Scenes, TheDeskScenesFocusDemoComputers) {
  AppFixture f;
  auto app = open(f, 2, "split");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ((*app)->focused, 0u);
  ASSERT_TRUE((*app)->split);
  EXPECT_EQ((*app)->split->right, 1u);
  AppFixture g;
  auto one = open(g, 1, "split");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ((*one)->focused, 0u);
  EXPECT_FALSE((*one)->split);
}

}  // namespace
}  // namespace qm::viewer
