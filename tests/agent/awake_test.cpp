/*
 * Checks the guards that keep the computer awake against a double of logind, which records locks,
 * and a private X server with a screen saver of its own. A guard takes its lock in take() and
 * gives it back when destroyed, so the inner blocks decide when locks end. The two counts given to
 * wait_for are locks taken and locks released since the double started, so they add up through a
 * test. One test runs this same program as a child, to see a lock go when its holder is killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/screensaver.h>

#include <cstdlib>
#include <thread>

#include "agent/awake/awake.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tools/login1_double.hpp"
#include "tools/private_services.hpp"

// Declared at global scope because POSIX leaves this to the program; inside the namespace it would
// name a different variable.
extern char** environ;

namespace qm::awake {
namespace {

using namespace std::chrono_literals;
using testing::Login1Double;

TEST(Awake, GuardsHoldTheirLocksAndLetGoWhenDropped) {
  Login1Double logind;
  ASSERT_TRUE(logind.ready());
  {
    Reachable reachable = Reachable::take();
    EXPECT_TRUE(reachable.held());
    ASSERT_TRUE(logind.wait_for(1, 0));
    Awake watching = Awake::take();
    EXPECT_TRUE(watching.held());
    ASSERT_TRUE(logind.wait_for(2, 0));
  }
  // Both guards are gone, but the double learns of it over the bus or a closed descriptor, so the
  // release is awaited and not read at once.
  ASSERT_TRUE(logind.wait_for(2, 2));
  const auto locks = logind.locks();
  EXPECT_EQ(locks[0].what, "sleep:idle");
  EXPECT_EQ(locks[1].what, "idle");
  for (const auto& lock : locks) {
    EXPECT_EQ(lock.mode, "block");
    EXPECT_EQ(lock.who, "Quillmere");
  }
}

TEST(Awake, NoBusOrNoAnswerGivesAnEmptyGuardQuickly) {
  {
    // No socket exists at this path, so connecting fails immediately and the guard must be empty
    // without a long wait.
    testing::ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm-bus");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Reachable::take().held());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
  // This double is there but doesn't answer, so take() has to give up by its own time limit.
  Login1Double stuck(false);
  ASSERT_TRUE(stuck.ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reachable::take().held());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Run as a child by the test below: takes a lock and waits to be killed.
TEST(Awake, HolderForTheKilledHolderTest) {
  // In a normal run this test skips itself; the parent sets the variable for the child.
  if (!std::getenv("QM_HOLD_AWAKE")) GTEST_SKIP() << "only as the child of another test";
  Reachable reachable = Reachable::take();
  ASSERT_TRUE(reachable.held());
  std::this_thread::sleep_for(60s);
}

TEST(Awake, AKilledHolderLetsGo) {
  Login1Double logind;
  ASSERT_TRUE(logind.ready());
  // The child inherits this through environ.
  testing::ScopedEnv hold("QM_HOLD_AWAKE", "1");
  // The link is resolved in the spawned process before it loads a new program, so it still leads
  // to this test binary.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=Awake.HolderForTheKilledHolderTest";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  // The child must first start up and reach its test, hence the longer limit.
  ASSERT_TRUE(logind.wait_for(1, 0, 20s));
  // SIGKILL runs no destructors, so the release can come only from the system closing the dead
  // process's descriptors.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(logind.wait_for(1, 1));
}

TEST(AgentAwake, TheSettingTakesReplacesAndReleasesTheLock) {
  Login1Double logind;
  ASSERT_TRUE(logind.ready());
  testing::AgentSetup setup;
  auto agent = setup.start();  // kept awake unless the owner said otherwise
  EXPECT_TRUE(agent->keeping_awake());
  ASSERT_TRUE(logind.wait_for(1, 0));
  // The new lock comes before the old one goes, so there is no moment at which the computer could
  // fall asleep.
  ASSERT_TRUE(agent->set_stays_awake(true));  // on again: a new lock, then the old one goes
  ASSERT_TRUE(logind.wait_for(2, 1));
  EXPECT_TRUE(logind.locks()[0].released);
  ASSERT_TRUE(agent->set_stays_awake(false));
  ASSERT_TRUE(logind.wait_for(2, 2));
  EXPECT_FALSE(agent->keeping_awake());

  ASSERT_TRUE(agent->set_stays_awake(true));
  ASSERT_TRUE(logind.wait_for(3, 2));
  agent->stop();
  EXPECT_TRUE(logind.wait_for(3, 3));

  // Saved on: taken again at the next start, but never by a demo agent.
  auto again = setup.start();
  EXPECT_TRUE(again->keeping_awake());
  again->stop();
  // The saved setting in this folder is still on, so it is the demo flag alone that keeps the lock
  // from being taken.
  auto demo = setup.start(true);
  EXPECT_FALSE(demo->keeping_awake());
  demo->stop();
  // Four locks in all: the first start, on again, on after off, and the restart. The demo agent
  // adds none.
  EXPECT_TRUE(logind.wait_for(4, 4));
}

// The screen saver's state on the X server in DISPLAY.
std::uint8_t saver_state() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_screensaver_query_info_reply_t* info =
      xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, screen->root), nullptr);
  // If the query fails, 0xff matches neither ON nor OFF, so the checks fail instead of passing by
  // chance.
  const std::uint8_t state = info ? info->state : 0xff;
  std::free(info);
  xcb_disconnect(c);
  return state;
}

TEST(X11Awake, TheScreenSaverStaysOffWhileSomeoneWatches) {
  testing::PrivateDisplay x({}, 320, 200);
  ASSERT_TRUE(x.ready());
  // With no bus to reach, what holds the saver off can only be the display part of the guard.
  testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm-bus");
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // The saver is to start after 1 s without input, so each 2.5 s sleep below is long enough for
    // it to come on.
    xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    // Requests are buffered and could be lost on disconnecting. Waiting for this reply makes sure
    // that the server has handled the setting before it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(saver_state(), XCB_SCREENSAVER_STATE_ON);  // the server's saver works
  {
    Awake watching = Awake::take();
    EXPECT_TRUE(watching.display_held());
    EXPECT_EQ(saver_state(), XCB_SCREENSAVER_STATE_OFF);  // woken at once
    // Being woken once isn't enough: the saver's 1 s passes again while the guard is held.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(saver_state(), XCB_SCREENSAVER_STATE_OFF);
  }
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(saver_state(), XCB_SCREENSAVER_STATE_ON);
}

}  // namespace
}  // namespace qm::awake
