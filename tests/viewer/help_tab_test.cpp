// The Help tab: its shortcut rows with the keys a Linux user holds, the tips, and the setup
// shown again.
#include <gtest/gtest.h>

#include "tests/viewer/page_frames.hpp"
#include "viewer/pages/help_tab.hpp"

namespace qm::viewer {
namespace {

using testing::PageFrames;

TEST(HelpTab, ShortcutRowsNameLinuxKeysAndAlignTheirDescriptions) {
  PageFrames p;
  p->tab = Tab::Help;
  // The tab has to be set before this call, because the record holds what this frame drew.
  const window::Record shown = p.frame();
  EXPECT_TRUE(p.has(shown, "Get around without the mouse"));
  // One ctrl cap and one alt cap for each of the five rows listed below.
  EXPECT_EQ(shown.find_all("ctrl").size(), 5u);
  EXPECT_EQ(shown.find_all("alt").size(), 5u);
  for (const auto& [key, description] : std::initializer_list<std::pair<const char*, const char*>>{
           {"1 to 9", "Go to that computer"},
           {"0", "Back to your desk"},
           {"S", "Two computers side by side"},
           {"D", "Next display of that computer"},
           {"F", "Full screen"}}) {
    const window::Shown* cap = shown.find(key);
    const window::Shown* text = shown.find(description);
    // Both pointers are followed below, so a missing cap or description has to end the test here.
    ASSERT_TRUE(cap && text) << key;
    // The row starts at its first cap, "ctrl", on the same line.
    const window::Shown* first = nullptr;
    // Each row has its own ctrl cap, so the right one is found by its y, which must equal that of
    // the row's key cap exactly.
    for (const window::Shown* ctrl : shown.find_all("ctrl")) {
      if (ctrl->y == cap->y) first = ctrl;
    }
    ASSERT_TRUE(first) << key;
    // Rounded to 1/32 point.
    EXPECT_NEAR(text->x - first->x, 220, 1 / 64.f) << key;
    EXPECT_GT(text->y, cap->y) << "centred on the caps";
    EXPECT_LT(text->y + text->height, cap->y + cap->height);
  }
  EXPECT_TRUE(p.has(shown, "Both computers need to be on it to find each other."));
}

TEST(HelpTab, TheLastTipFollowsTheRelay) {
  // With relay_available answering true the last tip changes; the fixture's default gives the
  // other wording, which the first test expects.
  PageFrames p({}, [](AppServices& s) { s.relay_available = [] { return true; }; });
  p->tab = Tab::Help;
  const window::Record shown = p.frame();
  EXPECT_TRUE(
      p.has(shown, "Or turn on other networks under Share, on the computer you want to reach."));
  EXPECT_FALSE(p.has(shown, "Both computers need to be on it to find each other."));
}

// Narrow, the muted lines wrap and the descriptions stay where they were.
TEST(HelpTab, ANarrowPageWrapsTheTipsOnly) {
  PageFrames p;
  // Replaces the frame's body with the help page alone, in a child 2000 high, so the two records
  // differ only in width. The body outlives this call inside p, so it keeps its own copy of width.
  const auto draw_in = [&](float width) {
    p.body = [&p, width](draw::Ui& ui) {
      ImGui::BeginChild("narrow", ImVec2(width, 2000));
      help_page(*p.app, ui);
      ImGui::EndChild();
    };
    return p.frame();
  };
  const window::Record wide = draw_in(700);
  const window::Record narrow = draw_in(330);
  const char* tip = "Copy on one, paste on the other. Your text is sent only when you paste.";
  // At 330 the tip needs more lines than at 700, so it stands taller.
  EXPECT_GT(narrow.find(tip)->height, wide.find(tip)->height);
  // Compares the distance from cap to description rather than absolute positions.
  EXPECT_NEAR(narrow.find("Full screen")->x - narrow.find("F")->x,
              wide.find("Full screen")->x - wide.find("F")->x, 1 / 64.f);
}

TEST(HelpTab, ShowSetupAgainGoesBackToWelcomeAndSaves) {
  PageFrames p;
  p->add_machine(testing::AppFixture::machine("Desk"));  // saved computers keep nothing away
  p->tab = Tab::Help;
  p.click("Show setup again");
  EXPECT_EQ(p->setup, Setup::Welcome);
  // Reading the folder again checks what was saved, not just what the app holds in memory.
  const auto saved = load_machines(p->folder);
  // The result has two levels, and both must hold a value before the checks below can look inside.
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->setup, Setup::Welcome);
  // Going back to the welcome step keeps the computer that was added.
  EXPECT_EQ((*saved)->machines.size(), 1u);
}

}  // namespace
}  // namespace qm::viewer
