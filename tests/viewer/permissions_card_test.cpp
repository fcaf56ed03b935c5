// The permissions card in each of its states, on fake permissions: what the desktop grants,
// whether it has prompts to offer, and the reopen that a new screen permission needs.
#include <gtest/gtest.h>

#include "tests/agent/agent_fixture.hpp"
#include "tests/viewer/page_frames.hpp"
#include "viewer/pages/permissions_card.hpp"

namespace qm::viewer {
namespace {

using testing::PageFrames;
using Kind = window::Command::Kind;

// A demo state sharing, with the card drawn alone.
struct Card : PageFrames {
  explicit Card(bool can_ask = true)
      : PageFrames(demo_options(),
                   [can_ask](AppServices& s) { s.permission_requests.can_ask = can_ask; }) {
    app->set_sharing(true);
    EXPECT_TRUE(app->agent) << app->notice.value_or("");
    body = [this](draw::Ui& ui) { permissions_card(*app, ui); };
  }
  static StartOptions demo_options() {
    StartOptions options;
    options.demo = 0;
    return options;
  }
};

TEST(PermissionsCard, AllowLeadsToSettingsAndTheReopenOfferUntilGranted) {
  Card c;
  c.grant(false, false);
  window::Record shown = c.frame();
  EXPECT_TRUE(c.has(shown, kPermissionsTitle));
  EXPECT_TRUE(c.has(shown, "See this screen"));
  EXPECT_TRUE(c.has(shown, "macOS asks you to allow Screen Recording."));
  EXPECT_TRUE(c.has(shown, "macOS asks you to allow Accessibility."));
  EXPECT_EQ(c.controls(shown), (std::vector<std::string>{"Allow", "Allow"}));

  shown = c.click("Allow");
  EXPECT_TRUE(c->asked_screen);
  EXPECT_FALSE(c->asked_control);
  EXPECT_TRUE(qm::testing::eventually([&] { return c.asked->screen == 1; }));
  EXPECT_TRUE(c.has(shown,
                    "Switch on Quillmere under Screen Recording. Not in the list? Press + there "
                    "and choose it from Applications."));
  EXPECT_TRUE(c.has(shown, "Screen Recording starts working once Quillmere reopens."));
  EXPECT_EQ(c.controls(shown),
            (std::vector<std::string>{"Open settings", "Allow", "Reopen Quillmere"}));

  // A refused prompt leads to the settings, never to a second prompt.
  c.click("Open settings");
  EXPECT_TRUE(qm::testing::eventually([&] { return c.asked->screen_settings == 1; }));
  EXPECT_EQ(c.asked->screen, 1);

  // Granted at last: the check row, and no reopen offer any more.
  c.grant(true, false);
  shown = c.frame();
  EXPECT_TRUE(c.has(shown, "Others can see this screen"));
  EXPECT_FALSE(c.has(shown, "Reopen Quillmere"));
  EXPECT_EQ(c.controls(shown), (std::vector<std::string>{"Allow"}));

  c.grant(true, true);
  shown = c.frame();
  EXPECT_TRUE(c.has(shown, "Others can see this screen"));
  EXPECT_TRUE(c.has(shown, "Others can control it"));
  EXPECT_TRUE(c.controls(shown).empty());
}

TEST(PermissionsCard, ControlTheOwnerDisallowsIsNotAskedFor) {
  Card c;
  c.grant(false, false);
  ASSERT_TRUE(c->agent->set_control_allowed(false));
  const window::Record shown = c.frame();
  EXPECT_TRUE(c.has(shown, "See this screen"));
  EXPECT_FALSE(c.has(shown, "Use its keyboard and mouse"));
  EXPECT_FALSE(c.has(shown, "Others can control it"));
  EXPECT_EQ(c.controls(shown), (std::vector<std::string>{"Allow"}));
}

// On X11 nothing can be asked: the card says what is missing and offers no button.
TEST(PermissionsCard, ADesktopWithoutPromptsSaysWhatIsMissing) {
  Card c(false);
  c.grant(false, false);
  const window::Record shown = c.frame();
  EXPECT_TRUE(c.has(shown, kNoScreen));
  EXPECT_TRUE(c.has(shown, kNoControl));
  EXPECT_TRUE(c.controls(shown).empty());
  EXPECT_FALSE(c.has(shown, "Screen Recording starts working once Quillmere reopens."));
}

TEST(PermissionsCard, AFailedReopenIsTheNoticeWithItsCauses) {
  Card c;
  c.grant(false, true);
  c.relaunched = Error("finding the program", Error("no such file"));
  c.click("Allow");
  c.click("Reopen Quillmere");
  EXPECT_EQ(c.relaunches, 1);
  EXPECT_EQ(c->notice,
            "Couldn't reopen. Quit Quillmere and open it again. finding the program: "
            "no such file");
  EXPECT_FALSE(c->quitting);
  for (const window::Command& command : c.window.take()) EXPECT_NE(command.kind, Kind::Close);
}

TEST(PermissionsCard, AReopenClosesTheWindowEvenWhileSharing) {
  Card c;
  c.grant(false, true);
  c.click("Allow");
  c.window.take();
  c.click("Reopen Quillmere");
  EXPECT_EQ(c.relaunches, 1);
  EXPECT_TRUE(c->quitting);
  std::vector<Kind> sent;
  for (const window::Command& command : c.window.take()) sent.push_back(command.kind);
  EXPECT_NE(std::find(sent.begin(), sent.end(), Kind::Close), sent.end());

  // The close that follows is not turned into minimising, though this computer is shared.
  ASSERT_TRUE(c->sharing);
  window::Input closing;
  closing.close_requested = true;
  c.frame(closing);
  for (const window::Command& command : c.window.take()) {
    EXPECT_NE(command.kind, Kind::CancelClose);
    EXPECT_NE(command.kind, Kind::Minimise);
  }
}

}  // namespace
}  // namespace qm::viewer
