// The session toolbar as the desk draws it: which buttons and tabs show for the focused
// computer's session, read from the record, and what their clicks do to the session.
#include <gtest/gtest.h>

#include "tests/viewer/app_window.hpp"

namespace qm::viewer {
namespace {

using testing::AppFixture;
using testing::AppWindow;

// Names run from "A" by index, so ten computers end with "J"; the tests find tabs by these
// letters.
std::vector<SavedMachine> computers(int count) {
  std::vector<SavedMachine> out;
  for (int i = 0; i < count; ++i) out.push_back(AppFixture::machine(std::string(1, char('A' + i))));
  return out;
}

// Plays the connection's part by writing its shared state directly. The reference stays tied to
// the window's fixture, so it must not be used after the window is gone.
connection::Shared& connect(AppWindow& w, std::size_t i) {
  connection::Shared& shared = w.fixture.links.at(i)->shared();
  shared.status = connection::Status::Connected;
  shared.state.control_allowed = true;
  return shared;
}

TEST(Toolbar, ButtonsFollowTheSessionAndActOnIt) {
  AppWindow w({}, computers(3));
  connection::Shared& a = connect(w, 0);
  a.state.can_hear = true;
  a.clipboard_files = 3;
  a.state.displays = {Display{1, "Built-in"}, Display{2, "Dell U2720Q"}};
  // The third computer is left unconnected; it still gets a tab and can be put beside another.
  connect(w, 1);
  w.app->focus_machine(0);
  // The record holds what was drawn, so the state set above can be looked up only after a frame.
  w.frame();
  struct Shown {
    std::string label;
    std::string tooltip;
  };
  for (const Shown& s :
       {Shown{"Full screen", "Ctrl+Alt+F"}, Shown{"Side by side", "Ctrl+Alt+S"},
        Shown{"Hear it", "Plays that computer's sound here"},
        Shown{"Get 3 files", "Saves it in Downloads here, ready to paste"},
        Shown{"Built-in", "Ctrl+Alt+D for the next display"}, Shown{"Use Alt+Tab there", ""},
        Shown{"A", "Ctrl+Alt+1"}, Shown{"C", "Ctrl+Alt+3"}}) {
    const window::Shown* item = w.shown.find(s.label);
    ASSERT_TRUE(item) << s.label;
    // An empty tooltip in the table means "not checked", not that the button must have none.
    if (!s.tooltip.empty()) {
      EXPECT_EQ(item->tooltip, s.tooltip) << s.label;
    }
  }
  EXPECT_EQ(w.shown.find("A")->selected, true);
  EXPECT_EQ(w.shown.find("B")->selected, false);
  // Right to left: full screen at the right end.
  EXPECT_GT(w.shown.find("Full screen")->x, w.shown.find("Side by side")->x);
  // The leftmost button still lies to the right of the last tab.
  EXPECT_GT(w.shown.find("Use Alt+Tab there")->x, w.shown.find("C")->x);

  w.click("Hear it");
  EXPECT_TRUE(a.listening);
  EXPECT_TRUE(w.shows("Mute"));
  w.click("Get 3 files");
  EXPECT_TRUE(a.accept_files);
  EXPECT_FALSE(w.shows("Get 3 files")) << "fetched";
  w.click("Built-in");
  // This is the display's id, not its place in the list: "Dell U2720Q" has id 2 and index 1.
  EXPECT_EQ(w.app->machines[0].display, 2u);
  w.frame();
  EXPECT_TRUE(w.shows("Dell U2720Q"));
  // Nothing here grants the permission, so after the click the button stays and changes its label.
  w.click("Use Alt+Tab there");
  EXPECT_TRUE(w.app->asked_control);
  EXPECT_TRUE(w.shows("Open Accessibility settings"));
  w.click("Full screen");
  bool fullscreen = false;
  // take returns the commands gathered so far, which may include others, so the test searches them
  // for the one it wants.
  for (const auto& c : w.window.take()) fullscreen |= c.kind == window::Command::Kind::Fullscreen;
  EXPECT_TRUE(fullscreen);

  // Three computers: a menu of the other two picks the one beside.
  w.click("Side by side");
  w.click("C");
  ASSERT_TRUE(w.app->split);
  // An index into the machines: A is 0, B is 1, C is 2.
  EXPECT_EQ(w.app->split->right, 2u);
  w.frame();
  EXPECT_TRUE(w.shows("One at a time"));
  EXPECT_FALSE(w.shows("Open Accessibility settings")) << "not side by side";
  EXPECT_EQ(w.shown.find("C")->selected, true);
  w.click("B");
  // Choosing B moves the focus but does not end the split, so "One at a time" is still there to
  // click.
  EXPECT_EQ(w.app->focused, 1u);
  w.click("One at a time");
  EXPECT_FALSE(w.app->split);
}

TEST(Toolbar, OneComputerHasNoSideBySideTwoToggleAndTheTenthTabNoShortcut) {
  {
    // Each window has its own block, so it is destroyed before the next one is made.
    AppWindow w({}, computers(1));
    w.app->focus_machine(0);
    w.frame();
    EXPECT_TRUE(w.shows("Full screen"));
    EXPECT_FALSE(w.shows("Side by side"));
    // No connection state is set here, so there is neither sound nor a display to offer, while
    // "Full screen" needs neither.
    EXPECT_FALSE(w.shows("Hear it"));
    EXPECT_FALSE(w.shows("Built-in"));
  }
  {
    AppWindow w({}, computers(2));
    w.app->focus_machine(0);
    w.click("Side by side");
    ASSERT_TRUE(w.app->split) << "two computers go side by side at once";
    EXPECT_EQ(w.app->split->right, 1u);
  }
  AppWindow w({}, computers(10), ImVec2(1600, 900));
  w.app->focus_machine(9);
  w.frame();
  // Tab shortcuts count from 1, so "I" at index 8 gets 9. "J" at index 9 would need a tenth digit
  // key and gets none.
  EXPECT_EQ(w.shown.find("I")->tooltip, "Ctrl+Alt+9");
  ASSERT_TRUE(w.shown.find("J"));
  EXPECT_EQ(w.shown.find("J")->tooltip, "");
  EXPECT_EQ(w.shown.find("J")->selected, true);
}

}  // namespace
}  // namespace qm::viewer
