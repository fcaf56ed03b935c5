/*
 * Checks the state a viewer session reports to its viewer and the screen area its input is aimed
 * at. Each test changes fields of a fake host and calls state() again, so what is compared is how
 * the session turns the host's current condition into rights, problems and displays. View messages
 * choose the display, and the tests call state() before reading the input area, since that is when
 * a choice is seen to take effect.
 */
#include <gtest/gtest.h>

#include "tests/agent/session/session_support.hpp"

namespace qm::session {
namespace {

using testing::send;

class SessionState : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the host must stay above the
  // session that is created from it.
  std::shared_ptr<qm::testing::FakeHost> host_ = std::make_shared<qm::testing::FakeHost>();
  std::shared_ptr<ViewerSession> session_ = ViewerSession::create(host_, "viewer-1");

  void show(std::optional<std::uint32_t> display) {
    // A failed ASSERT here only leaves this helper. The calling test records the failure and runs
    // on.
    ASSERT_TRUE(send(*session_, ViewerMessage::View{true, 1280, display, false, false}));
  }
};

TEST_F(SessionState, DemoOffersTheTwoDemoDisplaysAndNoWaking) {
  host_->strained = Strain{7, "Hog", 18657, true, std::nullopt};
  for (bool control : {true, false}) {
    host_->control = control;
    host_->control_ok = false;  // a demo agent records input; the permission does not matter
    AgentState s = session_->state();
    EXPECT_FALSE(s.problem);
    EXPECT_EQ(s.displays, (std::vector<Display>{{1, "Built-in display"}, {2, "Desk monitor"}}));
    EXPECT_TRUE(s.wake.empty());
    EXPECT_FALSE(s.can_wake);
    EXPECT_EQ(s.control_allowed, control);
    EXPECT_EQ(s.can_hear, control);
    EXPECT_EQ(s.can_share_files, control);
    // The strained program is reported only to a viewer that has control, although the host has
    // one in both rounds.
    EXPECT_EQ(s.strain.has_value(), control);
    EXPECT_TRUE(s.can_pulse);
    EXPECT_EQ(s.machine_id, "m-1");
  }
}

TEST_F(SessionState, ProblemsAndRightsOutsideDemo) {
  host_->is_demo = false;
  host_->strained = Strain{3, "Hog", 10, false, std::nullopt};
  const std::string screen = "Allow Screen Recording for Quillmere on that computer";
  const std::string access =
      "To use its keyboard and mouse, allow Accessibility for Quillmere on that computer";
  struct Case {
    bool control, screen_ok, control_ok;
    std::optional<std::string> problem;
    bool control_allowed;
  };
  // A missing screen permission hides a missing input permission: with both absent, only the
  // screen text is given. The right to control needs control and control_ok together but not the
  // screen, so {true, false, true} reports a problem and still allows control.
  for (const Case& c : std::vector<Case>{
           {true, true, true, std::nullopt, true},
           {true, true, false, access, false},
           {true, false, false, screen, false},
           {true, false, true, screen, true},
           {false, true, false, std::nullopt, false},  // no Accessibility nag without control
           {false, false, true, screen, false},
       }) {
    host_->control = c.control;
    host_->screen_ok = c.screen_ok;
    host_->control_ok = c.control_ok;
    AgentState s = session_->state();
    EXPECT_EQ(s.problem, c.problem) << c.control << c.screen_ok << c.control_ok;
    EXPECT_EQ(s.control_allowed, c.control_allowed);
    EXPECT_EQ(s.can_wake, c.control);
    EXPECT_EQ(s.can_hear, c.control);
    EXPECT_EQ(s.can_share_files, c.control);
    EXPECT_EQ(s.strain.has_value(), c.control);
    EXPECT_EQ(s.wake, std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
  }
}

TEST_F(SessionState, InputFollowsTheShownDisplay) {
  host_->is_demo = false;
  host_->screens = {capture::Screen{"Left", -1920, 0, 1920, 1080, 1},
                    capture::Screen{"Right", 0, 0, 2560, 1440, 2}};
  auto area = [&] {
    auto b = session_->input_area();
    return std::vector<std::int32_t>{b.x, b.y, b.width, b.height};
  };
  // Until the first state() the area is one pixel at the origin.
  EXPECT_EQ(area(), (std::vector<std::int32_t>{0, 0, 1, 1}));
  (void)session_->state();
  // With no display chosen the first screen counts. Its origin is negative, so the area has to
  // carry the offset as well as the size.
  EXPECT_EQ(area(), (std::vector<std::int32_t>{-1920, 0, 1920, 1080}));
  show(2);
  (void)session_->state();
  EXPECT_EQ(area(), (std::vector<std::int32_t>{0, 0, 2560, 1440}));
  show(7);  // gone: the first display
  (void)session_->state();
  EXPECT_EQ(area(), (std::vector<std::int32_t>{-1920, 0, 1920, 1080}));

  // No state() runs between this choice and the failure, and a failed listing gives nothing to
  // look display 2 up in. The area therefore stays on Left, where the last good state() put it.
  show(2);
  host_->displays_fail = true;
  AgentState s = session_->state();
  EXPECT_TRUE(s.displays.empty());
  EXPECT_EQ(area(), (std::vector<std::int32_t>{-1920, 0, 1920, 1080}));
}

TEST_F(SessionState, UnchangedComputerGivesEqualStates) {
  // Two calls with nothing changed must compare equal, so a field that differs from call to call
  // would break this.
  EXPECT_EQ(session_->state(), session_->state());
  AgentState before = session_->state();
  host_->outside = true;
  AgentState after = session_->state();
  EXPECT_NE(before, after);
  EXPECT_EQ(after.relay_id, "r-1");
  EXPECT_TRUE(after.can_meet);
}

}  // namespace
}  // namespace qm::session
