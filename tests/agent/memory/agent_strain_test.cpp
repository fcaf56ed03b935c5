/*
 * Runs a whole agent against a fake kernel under memory pressure and checks when it reports a
 * strain and how a stop request reaches the program. Looking is tied to presence: a viewer has to
 * join before a strain appears, and the last one found is kept after the viewer leaves. The watch
 * works on its own while the test runs, so results are polled for, and short sleeps stand where
 * nothing should happen.
 */
#include <gtest/gtest.h>

#include "tests/agent/agent_fixture.hpp"
#include "tools/fake_kernel.hpp"
#include "tools/private_services.hpp"

namespace qm::agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Watched {
  testing::AgentSetup setup;
  std::shared_ptr<testing::FakeKernel> kernel = std::make_shared<testing::FakeKernel>();
  std::shared_ptr<Agent> agent;

  // Pressure and the large program are set before the agent starts, so the very first look already
  // finds them.
  explicit Watched(std::chrono::milliseconds period = 10ms) {
    Services services = setup.services();
    services.kernel = kernel;
    services.memory_period = period;
    kernel->pressure = 2;
    kernel->add(300, 8ull << 30, "/home/me/bin/hog", 77);
    agent = setup.start_with(setup.options(), std::move(services));
  }
  // A test may have stopped the agent already, so stop() has to bear a second call.
  ~Watched() { agent->stop(); }
};

TEST(AgentStrain, WatchedOnlyWhileSomeoneWatchesAndStoppedOnRequest) {
  Watched w;
  // Five periods long, so a watch that ran without viewers would have been noticed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.agent->strain(), std::nullopt);  // nobody watches: no look at all

  std::optional<Strain> strain;
  {
    // The viewer counts as present for as long as this object lives; the closing brace makes it
    // leave.
    Presence here = w.agent->viewer_joined("viewer");
    ASSERT_TRUE(eventually([&] { return (strain = w.agent->strain()).has_value(); }));
  }
  EXPECT_EQ(strain->program, "hog");
  // 8 GiB counted in units of 2^20 bytes.
  EXPECT_EQ(strain->megabytes, 8192u);
  EXPECT_TRUE(strain->can_stop);
  // Kept while nobody watches.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.agent->strain(), strain);

  // An id that doesn't match the reported strain is ignored, so the check below finds just one
  // signal, for 300.
  w.agent->stop_program(strain->id + 1);
  w.agent->stop_program(strain->id);
  ASSERT_TRUE(eventually([&] { return !w.kernel->process(300).has_value(); }));
  // The watch records signals under this lock, so the test takes it before reading them.
  std::lock_guard lock(w.kernel->lock);
  EXPECT_EQ(w.kernel->signals, (std::vector<std::pair<std::uint32_t, bool>>{{300, false}}));
}

TEST(AgentStrain, AFailedStopIsShownWithTheStrain) {
  Watched w;
  Presence here = w.agent->viewer_joined("viewer");
  std::optional<Strain> strain;
  ASSERT_TRUE(eventually([&] { return (strain = w.agent->strain()).has_value(); }));
  w.kernel->refuse = Error("Operation not permitted");
  w.agent->stop_program(strain->id);
  ASSERT_TRUE(eventually([&] { return w.agent->strain()->problem.has_value(); }));
  EXPECT_EQ(w.agent->strain()->problem, "Operation not permitted");
}

TEST(AgentStrain, StopEndsTheWatchAtOnceAndADemoAgentHasNoWatch) {
  // With an hour between looks, stop can be quick only if it interrupts the wait.
  Watched w(std::chrono::hours(1));
  const auto start = std::chrono::steady_clock::now();
  w.agent->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The variable can supply a strain of its own, so it is cleared to leave the kernel as the only
  // possible source.
  testing::ScopedEnv no_strain("QUILLMERE_DEMO_STRAIN", std::nullopt);
  testing::AgentSetup demo_setup;
  Services services = demo_setup.services();
  auto kernel = std::make_shared<testing::FakeKernel>();
  kernel->pressure = 2;
  kernel->add(300, 8ull << 30);
  services.kernel = kernel;
  services.memory_period = 1ms;
  auto demo = demo_setup.start_with(demo_setup.options(true), std::move(services));
  Presence here = demo->viewer_joined("viewer");
  // Thirty periods with pressure, a large program and a viewer present, and still no strain.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(demo->strain(), std::nullopt);
  demo->stop();
}

}  // namespace
}  // namespace qm::agent
