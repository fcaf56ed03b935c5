// The computers page drawn in the window, read from the record: the cards of saved and nearby
// computers, what opening each does, its menu, and the invitation when there is nothing.
#include <gtest/gtest.h>

#include "tests/viewer/app_window.hpp"

namespace qm::viewer {
namespace {

using testing::AppFixture;
using testing::AppWindow;

// Leaving `id` out gives a saved computer with no identifier, which the tests use wherever
// matching it against a nearby one doesn't matter.
SavedMachine computer(std::string name, std::optional<std::string> id = std::nullopt) {
  SavedMachine m = AppFixture::machine(std::move(name));
  m.machine_id = std::move(id);
  return m;
}

Nearby nearby(std::string id, std::string name, std::uint8_t last) {
  return Nearby{std::move(id), std::move(name), "windows",
                SocketAddress::v4({10, 0, 0, last}, 47800)};
}

TEST(ComputersPage, NothingSavedOrNearbyInvitesToJoinAFirstComputer) {
  AppWindow w;
  w.frame();
  EXPECT_TRUE(w.shows("Join a computer"));
  EXPECT_TRUE(
      w.shows("Open Quillmere on your other laptop and choose Share. It shows up here by "
              "itself."));
  w.click("Join a computer");
  ASSERT_TRUE(w.app->pair_dialog);
  // Joining from the empty page opens the dialog with no computer chosen yet, unlike a nearby
  // card, which fills in `target`.
  EXPECT_FALSE(w.app->pair_dialog->target);
}

TEST(ComputersPage, CardsForSavedAndUnpairedNearbyComputersAndWhatOpeningThemDoes) {
  AppWindow w({}, {computer("Office", "m-office"), computer("Attic\u202e PC"), computer("Studio")});
  // Known already, and two that chose no identifier: each keeps a card of its own.
  w.fixture.nearby = {nearby("m-office", "Office", 1), nearby("", "Den\nLaptop", 2),
                      nearby("", "Kitchen", 3)};
  // The links follow the order of the saved list: 0 is Office, 1 is Attic PC, 2 is Studio. Their
  // states are set before the first frame so that one record shows several captions at once.
  connection::Shared& office = w.fixture.links[0]->shared();
  office.status = connection::Status::Connected;
  office.state.control_allowed = false;
  w.fixture.links[2]->shared().status = connection::Status::NeedsPairing;
  w.frame();
  for (const char* label :
       {"Open Office", "Open Attic PC", "Open Studio", "Pair with DenLaptop", "Pair with Kitchen",
        "Linux, view only", "Linux, away", "Windows", "Starting…", "Needs pairing again"}) {
    EXPECT_TRUE(w.shows(label)) << label;
  }
  EXPECT_FALSE(w.shows("Pair with Office")) << "saved already";
  EXPECT_EQ(w.shown.find("Open Attic PC")->tooltip, "Ctrl+Alt+2");
  // Five cards are shown but only the three saved ones have a menu.
  EXPECT_EQ(w.shown.find_all("Options").size(), 3u);

  w.click("Pair with Kitchen");
  ASSERT_TRUE(w.app->pair_dialog && w.app->pair_dialog->target);
  EXPECT_EQ(w.app->pair_dialog->target->name, "Kitchen");
  w.app->pair_dialog.reset();
  w.click("Open Studio");
  ASSERT_TRUE(w.app->pair_dialog) << "needs pairing again";
  // Opening a computer that needs pairing leads to the dialog instead of the desk. `replace` is
  // its index in the saved list, so pairing again is tied to that entry and not to a new one.
  EXPECT_EQ(w.app->pair_dialog->replace, 2u);
  EXPECT_FALSE(w.app->focused);
  w.app->pair_dialog.reset();
  w.click("Open Attic PC");
  EXPECT_EQ(w.app->focused, 1u);
}

TEST(ComputersPage, RemovingFromTheMenuEndsThatFrameAndSavesTheList) {
  AppWindow w({}, {computer("Office"), computer("Studio")});
  // Both cards carry an "Options" button and the click takes the first one found, which is
  // Office's.
  w.click("Options");
  w.frame();
  ASSERT_TRUE(w.shows("Remove this computer"));
  w.click("Remove this computer");
  ASSERT_EQ(w.app->machines.size(), 1u);
  EXPECT_EQ(w.app->machines[0].saved.name, "Studio");
  // The file is read back as well, since a removal held only in memory would return at the next
  // start.
  EXPECT_EQ(w.fixture.read_machines().find("Office"), std::string::npos);
  w.frame();
  EXPECT_TRUE(w.shows("Open Studio"));
}

TEST(ComputersPage, ManySmallCardsKeepOnlyTheCaptionTitleAndTheTenthHasNoShortcut) {
  std::vector<SavedMachine> many;
  for (int i = 0; i < 10; ++i) many.push_back(computer("Computer " + std::to_string(i)));
  AppWindow w({}, many);
  for (auto* link : w.fixture.links) link->shared().status = connection::Status::NotConnected;
  w.frame();
  // Shortcut digits count from one, so index 8 gets Ctrl+Alt+9. Index 9 has no digit left, as
  // Ctrl+Alt+0 goes back to the desk.
  EXPECT_EQ(w.shown.find("Open Computer 8")->tooltip, "Ctrl+Alt+9");
  EXPECT_EQ(w.shown.find("Open Computer 9")->tooltip, "");
  EXPECT_EQ(w.shown.find_all("Not connected").size(), 10u);
  EXPECT_FALSE(w.shows("It will reconnect by itself when it's awake and sharing."));
}

}  // namespace
}  // namespace qm::viewer
