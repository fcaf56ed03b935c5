// The Share tab as the window draws it: sharing off and on, what the permissions leave out,
// the switches, codes and people read from a real agent, and failures as the notice.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/saved.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/viewer/page_frames.hpp"
#include "tools/private_services.hpp"
#include "tools/relay/test_relay.hpp"
#include "viewer/pages/permissions_card.hpp"
#include "viewer/pages/share_tab.hpp"
#include "viewer/startup/login_item.hpp"

namespace qm::viewer {
namespace {

using testing::PageFrames;

// Demo mode with no computers, so what the page shows comes from sharing alone.
StartOptions demo() {
  StartOptions options;
  options.demo = 0;
  return options;
}

// Opens the app on the Share tab. The adjust function can replace services, such as whether a
// relay is available, and is handed on to the base because the app already exists when this body
// runs.
struct ShareTab : PageFrames {
  explicit ShareTab(StartOptions options = demo(),
                    const std::function<void(AppServices&)>& adjust = {})
      : PageFrames(std::move(options), adjust) {
    app->tab = Tab::Share;
  }
};

TEST(ShareTab, OffItOffersOnlyToStartAndStartingShowsTheCode) {
  ShareTab t;
  window::Record shown = t.frame();
  EXPECT_TRUE(t.has(shown, "Not shared"));
  EXPECT_TRUE(t.has(shown, "Only you can see this screen"));
  EXPECT_TRUE(t.has(shown, "Use this computer from another one"));
  // The whole list is compared, so a switch or button that appears while sharing is off fails the
  // test as well.
  EXPECT_EQ(t.controls(shown), (std::vector<std::string>{"Desk", "Share", "Help", "Join a computer",
                                                         "Start sharing"}));

  shown = t.click("Start sharing");
  ASSERT_TRUE(t->agent) << t->notice.value_or("");
  EXPECT_TRUE(t->sharing);
  EXPECT_TRUE(t.has(shown, "Your code"));
  EXPECT_TRUE(t.has(shown, t->agent->code()));
  EXPECT_TRUE(t.has(shown, "Sharing is on"));
  EXPECT_FALSE(t.has(shown, "Not shared"));
  // The QR picture is recorded under the phone link it stands for, so finding the link as an image
  // shows both that it is drawn and which link it belongs to.
  const window::Shown* qr = shown.find(t->agent->phone_link());
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->role, window::Role::Image);
  // A demo has no login item, and without a relay there is no other network to reach.
  EXPECT_EQ(
      t.controls(shown),
      (std::vector<std::string>{"Desk", "Share", "Help", "Join a computer", "    Sharing is on",
                                "Let it use a browser", "Make a guest code", "Share this computer",
                                "Allow keyboard and mouse", "Stay reachable while plugged in"}));
  EXPECT_TRUE(t.has(shown,
                    "It won't fall asleep by itself. With the lid closed it works only "
                    "while plugged in and connected to a monitor."));
  EXPECT_FALSE(t.has(shown, kPermissionsTitle));

  // Off again, from the settings: the agent goes mid-frame and the start card comes back.
  shown = t.flip("Share this computer");
  // The page is drawing from the agent in the frame in which the click removes it, so the code
  // must cope with the agent being gone for the rest of that frame.
  EXPECT_FALSE(t->agent);
  EXPECT_FALSE(t->sharing);
  EXPECT_TRUE(t.has(shown, "Start sharing"));
}

TEST(ShareTab, WhatThePermissionsLeaveOut) {
  ShareTab t;
  t->set_sharing(true);
  ASSERT_TRUE(t->agent);

  // During the setup's sharing step only what is missing is shown.
  t.grant(false, true);
  // Screen recording is refused and accessibility granted, which is enough to make the step
  // incomplete. The page is drawn alone through the body, as the setup does, without the window's
  // tabs around it.
  t->setup = Setup::Share;
  t.body = [&t](draw::Ui& ui) { share_page(*t.app, ui); };
  window::Record shown = t.frame();
  EXPECT_TRUE(t.has(shown, kPermissionsTitle));
  EXPECT_FALSE(t.has(shown, "Use it from your iPhone"));
  EXPECT_FALSE(t.has(shown, "Share this computer"));

  // Control switched off by the owner needs no Accessibility, so nothing is missing.
  t->setup = Setup::Done;
  // An empty body puts back the normal drawing of the window.
  t.body = {};
  t.grant(true, false);
  // Both halves matter: screen recording is granted now, and switching control off lifts the need
  // for accessibility. With control still allowed, the permissions card would remain.
  ASSERT_TRUE(t->agent->set_control_allowed(false));
  shown = t.frame();
  EXPECT_FALSE(t.has(shown, kPermissionsTitle));
  EXPECT_TRUE(t.has(shown, "Use it from your iPhone"));
  EXPECT_EQ(t.switch_state(shown, "Allow keyboard and mouse"), false);
}

TEST(ShareTab, SwitchesApplyTheOppositeOfWhatTheyShowed) {
  ShareTab t;
  t->set_sharing(true);
  ASSERT_TRUE(t->agent);
  // Control and staying awake are both on when sharing starts, so one flip of each must turn them
  // off. The agent is asked as well as the page, because a switch that merely looked different
  // would not be enough.
  window::Record shown = t.flip("Allow keyboard and mouse");
  EXPECT_FALSE(t->agent->control_allowed());
  EXPECT_EQ(t.switch_state(shown, "Allow keyboard and mouse"), false);
  shown = t.flip("Stay reachable while plugged in");
  EXPECT_FALSE(t->agent->stays_awake());
  EXPECT_TRUE(t.has(shown, "It falls asleep as usual, and may have to be woken first."));

  // Browsers: the link with its copy button and the help, closed at first.
  EXPECT_TRUE(t.has(shown,
                    "The app is safer: a browser can't tell this computer from one "
                    "pretending to be it. Turn this on only on a network you trust."));
  shown = t.flip("Let it use a browser");
  ASSERT_TRUE(t->agent->browsers_allowed()) << t->notice.value_or("");
  EXPECT_TRUE(t.has(shown, "Open this link there and enter the same code."));
  EXPECT_TRUE(t.has(shown, t->agent->browser_link()));
  EXPECT_FALSE(t.has(shown, "Chrome and Edge"));
  t.click("Copy");
  // The fixture collects what is put on the clipboard. Comparing the whole list also shows that
  // the one click copied once.
  EXPECT_EQ(t.fixture.put_texts, std::vector<std::string>{t->agent->browser_link()});
  shown = t.click("Getting past the browser warning");
  EXPECT_TRUE(t.has(shown, "Chrome and Edge"));
  EXPECT_TRUE(t.has(shown, "Advanced, then Accept the Risk and Continue"));
  shown = t.flip("Let it use a browser");
  EXPECT_FALSE(t->agent->browsers_allowed());
  EXPECT_FALSE(t.has(shown, "Open this link there and enter the same code."));
}

TEST(ShareTab, AGuestCodeIsMadeCopiedAndCancelled) {
  ShareTab t;
  t->set_sharing(true);
  ASSERT_TRUE(t->agent);
  window::Record shown = t.click("Make a guest code");
  // The code is read from the agent and then looked for on the page, so the test holds whatever
  // code is generated.
  const std::optional<std::string> code = t->agent->invitation();
  ASSERT_TRUE(code);
  EXPECT_TRUE(t.has(shown, *code));
  EXPECT_TRUE(t.has(shown,
                    "They join with this in Quillmere, on this network. It works for one "
                    "person, for 15 minutes."));
  EXPECT_FALSE(t.has(shown, "Make a guest code"));
  // With the browser link's own "Copy" above it, each copies its own text.
  ASSERT_TRUE(t->agent->set_browsers_allowed(true));
  // Two buttons are labelled Copy now, so the number picks one, counted from the top: 0 is the
  // browser link and 1 the guest code. The code is copied first, so it comes first in the
  // collected list.
  t.click("Copy", 1);
  EXPECT_EQ(t.fixture.put_texts, std::vector<std::string>{*code});
  t.click("Copy", 0);
  EXPECT_EQ(t.fixture.put_texts, (std::vector<std::string>{*code, t->agent->browser_link()}));
  shown = t.click("Cancel code");
  EXPECT_FALSE(t->agent->invitation());
  EXPECT_TRUE(t.has(shown, "Make a guest code"));
}

// People known before sharing started: their rows, cleaned names, and removing them.
TEST(ShareTab, PeopleAreListedAndRemoved) {
  ShareTab t;
  auto saved = agent::Saved::fresh();
  ASSERT_TRUE(saved);
  saved->viewers["id-a"] = agent::Viewer{"Ada's\u202e laptop", {}};
  saved->viewers["id-b"] = agent::Viewer{"Bo", {}};
  saved->viewers["id-c"] = agent::Viewer{"Cy", {}};
  // The people have to be on disk before sharing is switched on below, because the agent takes
  // them from the saved file when it starts.
  ASSERT_TRUE(agent::save_saved(t->folder, *saved));
  t->set_sharing(true);
  ASSERT_TRUE(t->agent);
  // Marks Bo as connected for as long as this variable lives, which is why one row says Here now
  // and the other two do not.
  const agent::Presence here = t->agent->viewer_joined("id-b");

  window::Record shown = t.frame();
  EXPECT_TRUE(t.has(shown, "Who can connect"));
  // The saved name contains U+202E, which would turn round the direction of the text after it. It
  // is removed for display.
  EXPECT_TRUE(t.has(shown, "Ada's laptop")) << "shown without the direction override";
  EXPECT_EQ(shown.find_all("Connects without a code").size(), 2u);
  EXPECT_EQ(shown.find_all("Here now").size(), 1u);
  // Three matches although Remove everyone is on the page too: labels are compared whole, so that
  // button is not counted.
  EXPECT_EQ(shown.find_all("Remove").size(), 3u);
  ASSERT_TRUE(t.has(shown, "Remove everyone"));

  // Rows count from 0, so this is the third person, Cy. Two people are left then, too few for
  // Remove everyone to be offered.
  shown = t.click("Remove", 2);
  EXPECT_EQ(t->agent->people().size(), 2u);
  EXPECT_FALSE(t.has(shown, "Cy"));
  EXPECT_FALSE(t.has(shown, "Remove everyone"));
}

TEST(ShareTab, PresenceLines) {
  struct Case {
    // Empty for a paired person; for a guest it says whether control is allowed. That decides more
    // than the first words: a guest who is away has just left, while a paired person can come back
    // without a code.
    std::optional<bool> guest_control;
    bool here;
    const char* line;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, true, "Here now"},
           {std::nullopt, false, "Connects without a code"},
           {true, true, "Guest, can control. Here now"},
           {true, false, "Guest, can control. Just left"},
           {false, true, "Guest, only watching. Here now"},
           {false, false, "Guest, only watching. Just left"},
       }) {
    EXPECT_EQ(presence_text({"id", "name", c.here, c.guest_control}), c.line);
  }
}

// A change that cannot be saved says why, with its causes. (The agent keeps the new value for
// this run: its choice, not the page's.)
TEST(ShareTab, AFailingSetterBecomesTheNotice) {
  ShareTab t;
  t->set_sharing(true);
  ASSERT_TRUE(t->agent);
  // A folder with the same name takes the place of the settings file, so each later attempt to
  // save must fail. It is done after sharing has started, because starting needs the file itself.
  const std::filesystem::path file = t->folder / agent::SAVED_FILE;
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  for (const char* label : {"Allow keyboard and mouse", "Stay reachable while plugged in"}) {
    // Without this the second switch could pass on the notice that the first one left.
    t->notice.reset();
    t.flip(label);
    ASSERT_TRUE(t->notice) << label;
    // The notice has to name the file that could not be written, and the colon shows that a cause
    // follows and not just a general message.
    EXPECT_NE(t->notice->find(agent::SAVED_FILE), std::string::npos) << *t->notice;
    EXPECT_NE(t->notice->find(": "), std::string::npos) << *t->notice;
    EXPECT_TRUE(t.has(t.frame(), *t->notice)) << "shown in the notice row";
  }
}

// Outside a demo: the login item's switch, and other networks once a relay is configured.
TEST(ShareTab, TheLoginItemAndOtherNetworksRows) {
  ShareTab t({}, [](AppServices& s) { s.relay_available = [] { return true; }; });
  qm::testing::AgentSetup setup;
  // The agent is started by the agent fixture and handed to the app directly. That goes round
  // set_sharing, so the sharing flag has to be set by hand as well.
  t->agent = setup.start();
  t->sharing = true;
  window::Record shown = t.frame();
  EXPECT_EQ(t.switch_state(shown, "Open when you sign in"), false);
  EXPECT_TRUE(t.has(shown, "It opens minimized, and can be reached once you have signed in."));
  EXPECT_EQ(t.switch_state(shown, "Reach it from other networks"), false);
  EXPECT_TRUE(
      t.has(shown, "Goes through our relay, which passes on encrypted data it can't read."));

  shown = t.flip("Open when you sign in");
  EXPECT_EQ(t.switch_state(shown, "Open when you sign in"), true) << t->notice.value_or("");
  // Looks at the login item itself in the app's environment, so the switch cannot pass by changing
  // only its own picture. Flipping it back must take the item away again.
  EXPECT_TRUE(login_item_enabled(t->services().environment));
  t.flip("Open when you sign in");
  EXPECT_FALSE(login_item_enabled(t->services().environment));
  // The agent setup was declared after the tab and is destroyed before it, while the app still
  // holds the agent. It is therefore stopped here, when what it was started with still exists.
  t->agent->stop();
}

// Other networks through the test relay: "Connecting" until the registration stands, then the
// outside code, and the guest code's words follow.
TEST(ShareTab, OtherNetworksShowTheOutsideCodeOnceRegistered) {
  qm::testing::TestRelay relay;
  // Points the app at the test relay while this variable lives. Relay and address are declared
  // before the tab, so they are still there when the tab and its app are destroyed.
  qm::testing::ScopedEnv address("QUILLMERE_RELAY", relay.address());
  ShareTab t(demo(), [](AppServices& s) { s.relay_available = [] { return true; }; });
  t->set_sharing(true);
  ASSERT_TRUE(t->agent);
  // The guest code is made before other networks are allowed, so that its instructions can be seen
  // to change once they are.
  ASSERT_TRUE(t->agent->invite());
  window::Record shown = t.flip("Reach it from other networks");
  ASSERT_TRUE(t->agent->outside_allowed()) << t->notice.value_or("");
  EXPECT_FALSE(
      t.has(shown, "Goes through our relay, which passes on encrypted data it can't read."));
  std::optional<std::string> code;
  // Registration goes on in the background, so the code is polled for and kept. The page is drawn
  // again afterwards, since the frame from the click may date from before the code existed.
  ASSERT_TRUE(qm::testing::eventually([&] {
    code = t->agent->outside_code();
    return code.has_value();
  }));
  shown = t.frame();
  EXPECT_TRUE(t.has(shown, "Computers already paired just work. To pair from somewhere else:"));
  EXPECT_TRUE(t.has(shown, *code));
  EXPECT_FALSE(t.has(shown, "Connecting"));
  // The instructions no longer say that the guest must be on this network: the same code now also
  // works from elsewhere, through Another network.
  EXPECT_TRUE(t.has(shown,
                    "They choose Join a computer, then Another network, and type this. It "
                    "works for one person, for 15 minutes."));
  // Ends sharing while the relay is still running.
  t->set_sharing(false);
}

}  // namespace
}  // namespace qm::viewer
