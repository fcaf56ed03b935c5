// The first-run setup: its steps row by row, what each click saves, and the title bar's
// join group, read from the kit's record of each frame.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/toolkit.hpp"
#include "viewer/pages/pair_demo.hpp"
#include "viewer/pages/setup.hpp"
#include "viewer/pages/setup_steps.hpp"

namespace qm::viewer {
namespace {

using testing::AppFixture;
// The setup step (the test fixture has a member named Setup).
using Step = viewer::Setup;
using test::Feed;
using test::Toolkit;

// Calls the pure transition function without an app or a window. An empty move means that the step
// does not offer the event; a move names the next step, the tab to open, if one is to be opened,
// and whether sharing has to be started.
TEST(SetupSteps, TheTransitionTableRowByRow) {
  using E = SetupEvent;
  struct Row {
    Step from;
    E event;
    bool sharing;
    std::optional<SetupMove> move;
  };
  const Row rows[] = {
      {Step::Welcome, E::UseOthers, false, SetupMove{Step::Find}},
      {Step::Welcome, E::ShareThis, false, SetupMove{Step::Share, std::nullopt, true}},
      // Sharing that already runs is not started again.
      {Step::Welcome, E::ShareThis, true, SetupMove{Step::Share, std::nullopt, false}},
      {Step::Welcome, E::Skip, false, SetupMove{Step::Done, Tab::Desk}},
      {Step::Find, E::Skip, false, SetupMove{Step::Done, Tab::Desk}},
      {Step::Find, E::Back, false, SetupMove{Step::Welcome}},
      {Step::Share, E::Finish, true, SetupMove{Step::Done, Tab::Share}},
      {Step::Share, E::Back, true, SetupMove{Step::Welcome}},
      {Step::Done, E::ShowAgain, false, SetupMove{Step::Welcome}},
      {Step::Find, E::Paired, false, SetupMove{Step::Done, Tab::Desk}},
      {Step::Done, E::Paired, false, SetupMove{Step::Done, Tab::Desk}},
      // What a step does not offer does nothing.
      {Step::Welcome, E::Back, false, std::nullopt},
      {Step::Share, E::Skip, false, std::nullopt},
      {Step::Find, E::ShareThis, false, std::nullopt},
      {Step::Done, E::Skip, false, std::nullopt},
      {Step::Welcome, E::ShowAgain, false, std::nullopt},
  };
  // The sharing flag matters for ShareThis: from Welcome it leads to Share either way, but asks
  // for a start only when sharing is off.
  for (const Row& row : rows) {
    EXPECT_EQ(setup_move(row.from, row.event, row.sharing), row.move)
        << static_cast<int>(row.from) << " " << static_cast<int>(row.event);
  }
}

TEST(SetupSteps, ButtonsTextsAndReadiness) {
  using Labels = std::vector<std::string>;
  // Turns the buttons into comparable strings, with a star after the ones marked as the action.
  // The last argument is true for the first step, which is what leaves out Back there.
  const auto labels = [](Step step, bool ready) {
    Labels out;
    for (const SetupButton& b : setup_buttons(step, ready, step == Step::Welcome)) {
      out.push_back(b.label + (b.action ? "*" : ""));
    }
    return out;
  };
  EXPECT_EQ(labels(Step::Welcome, true), Labels{"Skip"});  // no Back on the first step
  EXPECT_EQ(labels(Step::Find, false), (Labels{"Skip", "Back"}));
  // On the Share step readiness changes the button and not just its look: Done is the action when
  // nothing is missing, and otherwise it becomes Finish later without the mark, so the user can
  // still leave.
  EXPECT_EQ(labels(Step::Share, true), (Labels{"Done*", "Back"}));
  EXPECT_EQ(labels(Step::Share, false), (Labels{"Finish later", "Back"}));

  struct Ready {
    bool screen, accessibility, control, ready;
  };
  // Screen recording is needed in any case, accessibility only while control is allowed. So screen
  // without accessibility is ready with control off and not ready with control on, and
  // accessibility alone is not enough in either case.
  for (const Ready& r : {Ready{true, true, true, true}, Ready{true, false, false, true},
                         Ready{true, false, true, false}, Ready{false, true, true, false},
                         Ready{false, true, false, false}}) {
    EXPECT_EQ(ready_to_share(r.screen, r.accessibility, r.control), r.ready)
        << r.screen << r.accessibility << r.control;
  }
  EXPECT_EQ(setup_texts(Step::Share, true).title, "This computer is ready");
  EXPECT_EQ(setup_texts(Step::Share, false).subtitle, "Two quick approvals, and only this once.");
  EXPECT_EQ(setup_texts(Step::Find, false).subtitle,
            "Open Quillmere on it and choose Share this computer. Then enter its code here.");
}

TEST(SetupSteps, ThePillSaysWhoIsViewingOrWhetherSharingIsOn) {
  struct Case {
    std::vector<std::string> watching;
    bool sharing, ready;
    std::optional<Pill> pill;
  };
  // Viewers come before everything else: with two watching and permissions missing, the pill still
  // counts the viewers. One viewer is named, two become a number. Without viewers, sharing off
  // gives no pill at all, even when the permissions are there.
  const Case cases[] = {
      {{}, false, true, std::nullopt},
      {{"Ana's laptop"}, true, true, Pill{"Ana's laptop is viewing this screen", draw::kAlert}},
      {{"a", "b"}, true, false, Pill{"2 are viewing this screen", draw::kAlert}},
      {{}, true, true, Pill{"Sharing is on", draw::kGood}},
      {{}, true, false, Pill{"Sharing needs your OK", draw::kAlert}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sharing_pill(c.watching, c.sharing, c.ready), c.pill) << c.watching.size();
  }
}

// A demo state (sharing on loopback, settings in a throw-away folder) opened on a step.
std::unique_ptr<ViewerApp> at_step(AppFixture& f, const char* scene) {
  StartOptions options;
  options.demo = 0;
  options.show = scene;
  // A failed start is recorded here and gives a null pointer, because a helper that returns a
  // value cannot use ASSERT. Callers check the pointer before going on.
  auto app = f.make(std::move(options));
  EXPECT_TRUE(app) << app.error().text();
  return app ? std::move(*app) : nullptr;
}

// Reads the step from disk and not from the app, so it proves that the change was saved. When
// loading fails it returns Done, but the failed expectation above has already marked the test, so
// a caller expecting Done cannot pass by accident.
Step saved_step(const ViewerApp& app) {
  auto saved = load_machines(app.folder);
  EXPECT_TRUE(saved && *saved);
  return saved && *saved ? (*saved)->setup : Step::Done;
}

// Draws the setup screen, then hovers, presses and releases the item with this label;
// true when it was there to click.
bool click(Toolkit& kit, ViewerApp& app, const std::string& label) {
  const auto body = [&](draw::Ui& ui) { setup_screen(ui, app, {0, 0, 1180, 760}); };
  // The first frame is drawn just to learn where the item is. The record stays in a named variable
  // because the found item is reached through a pointer.
  const window::Record first = kit.frame(Feed{}, body);
  const window::Shown* shown = first.find(label);
  if (!shown) return false;
  const ImVec2 at(shown->x + shown->width / 2, shown->y + shown->height / 2);
  // The pointer first rests on the item with the button up, then presses, then lets go at the same
  // place, one frame each: ImGui needs to see the item hovered before the press, and a normal
  // button acts on release. The last frame draws the screen after the change.
  kit.frame(Feed{1 / 60.f, at}, body);
  kit.frame(Feed{1 / 60.f, at, true}, body);
  kit.frame(Feed{1 / 60.f, at}, body);
  kit.frame(Feed{}, body);
  return true;
}

std::vector<std::string> buttons_shown(Toolkit& kit, ViewerApp& app) {
  const window::Record record = kit.frame(Feed{}, [&](draw::Ui& ui) {
    setup_screen(ui, app, {0, 0, 1180, 760});
  });
  std::vector<std::string> labels;
  for (const window::Shown& s : record.items()) {
    // Texts and other items are in the record too and are left out, so the lists compared below
    // hold buttons alone, in the order in which they were recorded.
    if (s.role == window::Role::Button) labels.push_back(s.label);
  }
  return labels;
}

TEST(SetupScreen, EachStepIsSavedAndSharingThatRunsIsNotRestarted) {
  AppFixture f;
  std::unique_ptr<ViewerApp> app = at_step(f, "welcome");
  ASSERT_TRUE(app);
  Toolkit kit(std::nullopt, false, ImVec2(1180, 760));
  using Labels = std::vector<std::string>;
  EXPECT_EQ(buttons_shown(kit, *app),
            (Labels{"Skip", "Use my other computers", "Share this computer"}));

  ASSERT_TRUE(click(kit, *app, "Use my other computers"));
  EXPECT_EQ(app->setup, Step::Find);
  EXPECT_EQ(saved_step(*app), Step::Find);
  // The Find step lists what is nearby, with the invitation to join when nothing is.
  EXPECT_EQ(buttons_shown(kit, *app), (Labels{"Skip", "Back", "Join a computer"}));
  ASSERT_TRUE(click(kit, *app, "Back"));
  EXPECT_EQ(saved_step(*app), Step::Welcome);

  ASSERT_TRUE(click(kit, *app, "Share this computer"));
  EXPECT_EQ(app->setup, Step::Share);
  ASSERT_TRUE(app->agent) << app->notice.value_or("");
  EXPECT_TRUE(app->sharing);
  EXPECT_EQ(saved_step(*app), Step::Share);
  // Holding the pointer keeps the first agent alive even if the app were to replace it. A second
  // agent could then not reuse its address, so the comparison further down really tells whether
  // sharing was restarted.
  const std::shared_ptr<agent::Agent> first = app->agent;
  // The fixture grants screen recording and not control; the demo agent allows control.
  EXPECT_EQ(buttons_shown(kit, *app), (Labels{"Finish later", "Back"}));

  ASSERT_TRUE(click(kit, *app, "Back"));
  ASSERT_TRUE(click(kit, *app, "Share this computer"));
  EXPECT_EQ(app->agent, first) << "sharing was started again";
  EXPECT_TRUE(first->running());

  // Without control, accessibility is no longer needed, and screen recording is already granted.
  // That makes the step ready, so Finish later turns into Done.
  ASSERT_TRUE(first->set_control_allowed(false));
  // Nothing missing: the step shows the Share tab's cards.
  EXPECT_EQ(buttons_shown(kit, *app), (Labels{"Done", "Back", "Make a guest code"}));
  // Done has to move the tab to Share by itself, so the tab is set to something else first.
  app->tab = Tab::Desk;
  ASSERT_TRUE(click(kit, *app, "Done"));
  EXPECT_EQ(app->setup, Step::Done);
  EXPECT_EQ(app->tab, Tab::Share);
  EXPECT_EQ(saved_step(*app), Step::Done);
}

TEST(SetupScreen, SkipGoesToTheDeskAndAFailedSaveBecomesTheNoticeWithTheStepChanged) {
  AppFixture f;
  std::unique_ptr<ViewerApp> app = at_step(f, "find");
  ASSERT_TRUE(app);
  Toolkit kit(std::nullopt, false, ImVec2(1180, 760));
  // Neither the starting tab nor the expected one, so that ending on Desk can only come from the
  // click.
  app->tab = Tab::Help;
  // The settings folder turns into a file: nothing can be saved there.
  std::filesystem::remove_all(app->folder);
  { std::ofstream(app->folder) << "x"; }
  // The click changes step and tab in memory even though writing fails: the user is not held in
  // the setup by a folder that cannot be written, and the notice tells about it.
  ASSERT_TRUE(click(kit, *app, "Skip"));
  EXPECT_EQ(app->setup, Step::Done);
  EXPECT_EQ(app->tab, Tab::Desk);
  EXPECT_TRUE(app->notice.value_or("").starts_with("Couldn't save settings: ")) << *app->notice;
  // Clears away the plain file that stands where the folder was.
  std::filesystem::remove(app->folder);
}

TEST(JoinCard, OnlyJoinWhenNobodyWatchesAndSharingIsOffThePillOpensShareAndNamesTheViewer) {
  AppFixture f;
  StartOptions options;
  options.demo = 0;
  auto made = f.make(std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  ViewerApp& app = **made;
  Toolkit kit(std::nullopt, false, ImVec2(1180, 760));
  // 1146 is the right edge that the group is aligned to. Items are laid out leftwards from it,
  // which the position checks below rely on.
  const auto body = [&](draw::Ui& ui) { join_card(ui, app, 1146, 60); };
  std::vector<std::string> labels;
  const window::Record alone = kit.frame(Feed{}, body);
  for (const window::Shown& s : alone.items()) labels.push_back(s.label);
  EXPECT_EQ(labels, std::vector<std::string>{"Join a computer"});

  app.set_sharing(true);
  ASSERT_TRUE(app.agent);
  const window::Record record = kit.frame(Feed{}, body);
  // The four leading spaces belong to the pill's label, so the search has to include them.
  // Permissions are incomplete in this fixture, hence the text about the user's OK.
  const window::Shown* pill = record.find("    Sharing needs your OK");
  ASSERT_TRUE(pill);
  EXPECT_GE(pill->height, 40);
  const window::Shown* join = record.find("Join a computer");
  ASSERT_TRUE(join);
  // Join a computer ends 10 pixels to the left of the pill, and the pill ends at the right edge.
  // The half pixel allows for rounding.
  EXPECT_NEAR(join->x + join->width + 10, pill->x, 0.5f);
  EXPECT_NEAR(pill->x + pill->width, 1146, 0.5f);
  const ImVec2 at(pill->x + pill->width / 2, pill->y + pill->height / 2);
  // Done by hand because the click helper draws the setup screen and not this card. The frames are
  // the same: hover, press, release.
  kit.frame(Feed{1 / 60.f, at}, body);
  kit.frame(Feed{1 / 60.f, at, true}, body);
  kit.frame(Feed{1 / 60.f, at}, body);
  EXPECT_EQ(app.tab, Tab::Share);

  // Someone watching: their name as the window shows names, shortened.
  const SocketAddress at_agent = SocketAddress::v4({127, 0, 0, 1}, app.agent->port());
  // Pairs over loopback with the agent's current code, as another computer would, so that the
  // agent has a person whose id can be marked as watching.
  ASSERT_TRUE(demo_pair(at_agent, app.agent->code(), "Ana's laptop with a long name"));
  const std::vector<agent::Person> people = app.agent->people();
  ASSERT_EQ(people.size(), 1u);
  // The presence is kept in a variable so that it lasts until the frame below is drawn.
  const agent::Presence here = app.agent->viewer_joined(people.front().id);
  // The 29 characters of the name are cut to the first 21 plus an ellipsis, written here as its
  // three UTF-8 bytes. A viewer also takes the place of the text about the missing permission.
  EXPECT_TRUE(
      kit.frame(Feed{}, body).find("    Ana's laptop with a l\xE2\x80\xA6 is viewing this screen"));
}

}  // namespace
}  // namespace qm::viewer
