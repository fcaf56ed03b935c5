// The desk and the window shell as the application state runs them: focus, side by side,
// displays, the window's shortcuts and the input they keep from the focused computer.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "tests/agent/agent_fixture.hpp"
#include "tests/viewer/app_fixture.hpp"
#include "tests/viewer/app_frame.hpp"
#include "tests/viewer/key_events.hpp"
#include "tests/viewer/toolkit.hpp"
#include "tools/private_services.hpp"
#include "tools/recording_handle.hpp"
#include "viewer/desk_layout.hpp"

namespace qm::viewer {
namespace {

using namespace qm::testing::keys;
using testing::AppFixture;
using Kind = window::Command::Kind;

constexpr int kCtrlAlt = window::kCtrl | window::kAlt;

struct Desk {
  AppFixture fixture;
  std::unique_ptr<ViewerApp> app;
  qm::test::Toolkit kit;
  qm::testing::RecordingHandle window;

  explicit Desk(std::size_t computers) {
    Saved saved;
    for (std::size_t i = 0; i < computers; ++i) {
      saved.machines.push_back(AppFixture::machine(std::string(1, static_cast<char>('A' + i))));
    }
    EXPECT_TRUE(save_machines(fixture.folder(), saved));
    auto made = fixture.make();
    EXPECT_TRUE(made) << made.error().text();
    app = std::move(*made);
    app->use_fonts(kit.fonts);
  }

  ViewerApp& operator*() { return *app; }
  ViewerApp* operator->() { return app.get(); }
  testing::FakeLink& link(std::size_t i) { return *fixture.links.at(i); }

  // A computer that lets this viewer control it.
  void connect(std::size_t i, std::string os = "linux") {
    connection::Shared& shared = link(i).shared();
    shared.status = connection::Status::Connected;
    shared.state.control_allowed = true;
    shared.hello = Hello{PROTOCOL_VERSION, "x", std::move(os)};
  }

  // One frame of the window with these events, the window focused.
  window::Record frame(std::vector<window::Event> events, window::Input input = {}) {
    input.events = std::move(events);
    input.focused = true;
    input.width = 800;
    input.height = 600;
    return testing::app_frame(*app, window.handle(), input, {.pointer = mouse, .held = held});
  }

  // Clicks the button with this label: the pointer over it, down in one frame, up in the
  // next.
  void click(const window::Record& shown, const std::string& label) {
    const window::Shown* b = shown.find(label);
    ASSERT_TRUE(b) << label;
    mouse = ImVec2(b->x + b->width / 2, b->y + b->height / 2);
    for (bool down : {false, true, false}) {
      held = down;
      frame({});
    }
    mouse = ImVec2(-1, -1);
  }
  ImVec2 mouse{-1, -1};
  bool held = false;

  std::vector<InputEvent> inputs(std::size_t i) {
    std::vector<InputEvent> out;
    for (const ViewerMessage& m : link(i).sent) {
      if (const auto* input = std::get_if<ViewerMessage::Input>(&m.value)) {
        out.push_back(input->event);
      }
    }
    link(i).sent.clear();
    return out;
  }

  std::vector<Kind> commands() {
    std::vector<Kind> out;
    for (const auto& c : window.take()) {
      if (c.kind != Kind::KeyboardGrab) out.push_back(c.kind);
    }
    return out;
  }
};

TEST(Desk, FocusFliesInMovesWithItsHintAndGoesBack) {
  Desk d(3);
  const auto now = Clock::now();
  d->focus_machine(1, now);
  EXPECT_EQ(d->focused, 1u);
  ASSERT_TRUE(d->focus_change);
  EXPECT_TRUE(d->focus_change->zoom_in);
  EXPECT_EQ(d->focus_hint_until, now + std::chrono::seconds(4));

  // Between computers there is no flight, and a split keeps the other side.
  d->show_side_by_side(2, now);
  EXPECT_EQ(d->hint->first, "The keyboard follows your mouse");
  d->focus_machine(0, now);
  EXPECT_FALSE(d->focus_change);
  ASSERT_TRUE(d->split);
  EXPECT_EQ(d->split->left, 0u);
  EXPECT_EQ(d->split->right, 2u);

  // Past the end: back to the list, flying out of the computer that was focused.
  d->focus_machine(7, now);
  EXPECT_FALSE(d->focused);
  EXPECT_FALSE(d->split);
  EXPECT_FALSE(d->focus_hint_until);
  ASSERT_TRUE(d->focus_change);
  EXPECT_FALSE(d->focus_change->zoom_in);
  EXPECT_EQ(d->focus_change->index, 0u);
}

TEST(Desk, SideBySidePrefersTheNextConnectedComputer) {
  struct Case {
    std::vector<std::size_t> connected;
    std::size_t partner;
  };
  // A, B, C with B focused: C when none is connected, A when only A is.
  for (const Case& c : {Case{{}, 2}, Case{{0}, 0}, Case{{0, 2}, 2}}) {
    Desk d(3);
    for (std::size_t i : c.connected) d.connect(i);
    d->focus_machine(1);
    d->toggle_side_by_side();
    ASSERT_TRUE(d->split);
    EXPECT_EQ(d->split->left, 1u);
    EXPECT_EQ(d->split->right, c.partner);
    EXPECT_EQ(d->split->ratio, 0.5f);
    d->toggle_side_by_side();
    EXPECT_FALSE(d->split);
  }
  Desk alone(1);
  alone->focus_machine(0);
  alone->toggle_side_by_side();
  EXPECT_FALSE(alone->split);
}

TEST(Desk, NextDisplayWrapsAndNamesIt) {
  Desk d(1);
  d.link(0).shared().state.displays = {{1, "Left"}, {2, "Built-in"}, {3, "Right"}};
  d->next_display();  // nothing focused
  EXPECT_FALSE(d->machines[0].display);
  d->focus_machine(0);
  d->next_display();
  EXPECT_EQ(d->machines[0].display, 2u);
  EXPECT_EQ(d->hint->first, "Built-in");
  d->machines[0].display = 3;
  d->next_display();
  EXPECT_EQ(d->machines[0].display, 1u);
}

TEST(Desk, KeysReachTheFocusedComputerAndItsShortcutsStayWithTheWindow) {
  Desk d(3);
  d.connect(0, "windows");
  d.connect(1, "macos");
  d->focus_machine(0);
  d.frame({down('a', 4, 0)});
  EXPECT_EQ(d.inputs(0), (std::vector<InputEvent>{press("A")}));

  // Ctrl+Alt+4 with three computers is the computer's key; Ctrl+Alt+2 is the window's and
  // moves the focus, the held key released on the first computer before anything else.
  d.frame({down('4', 33, kCtrlAlt)}, {.modifiers = kCtrlAlt});
  EXPECT_EQ(d.inputs(0), (std::vector<InputEvent>{press("Alt"), press("Control"), press("4")}));
  EXPECT_EQ(d->focused, 0u);
  d.frame({down('2', 31, kCtrlAlt)}, {.modifiers = kCtrlAlt});
  EXPECT_EQ(d->focused, 1u);
  EXPECT_EQ(d.inputs(0), (std::vector<InputEvent>{release("4"), release("A"), release("Alt"),
                                                  release("Control")}));
  EXPECT_EQ(d.inputs(1), std::vector<InputEvent>{});

  // With a computer focused Ctrl+Q is that computer's; on the list it quits.
  d.frame({down('q', 20, window::kCtrl)}, {.modifiers = window::kCtrl});
  EXPECT_FALSE(d->quitting);
  EXPECT_EQ(d.inputs(1), (std::vector<InputEvent>{press("Control"), press("Q")}));
  d.frame({down('0', 39, kCtrlAlt)}, {.modifiers = kCtrlAlt});
  EXPECT_FALSE(d->focused);
  EXPECT_EQ(d.inputs(1), (std::vector<InputEvent>{release("Q"), release("Control")}));
  EXPECT_EQ(d.commands(), std::vector<Kind>{Kind::Fullscreen});
  d.frame({down('h', 11, window::kCtrl)});
  EXPECT_EQ(d.commands(), std::vector<Kind>{Kind::Minimise});
  d.frame({down('q', 20, window::kCtrl)});
  EXPECT_TRUE(d->quitting);
  EXPECT_EQ(d.commands(), std::vector<Kind>{Kind::Close});
}

TEST(Desk, ClosingWhileSharingMinimisesUntilQuitting) {
  Desk d(0);
  d->sharing = true;  // the flag alone decides; no agent is needed
  d.frame({}, {.close_requested = true});
  EXPECT_EQ(d.commands(), (std::vector<Kind>{Kind::CancelClose, Kind::Minimise}));
  d.frame({down('q', 20, window::kCtrl)});
  EXPECT_TRUE(d->quitting);
  EXPECT_EQ(d.commands(), std::vector<Kind>{Kind::Close});
  d.frame({}, {.close_requested = true});
  EXPECT_EQ(d.commands(), std::vector<Kind>{});
}

TEST(Desk, DroppedFilesGoOnlyToAComputerThatTakesThem) {
  Desk d(1);
  d.connect(0);
  d->focus_machine(0);
  const auto file = d.fixture.scratch / "notes.txt";
  std::ofstream(file) << "hello";
  const auto missing = d.fixture.scratch / "gone.txt";

  d.frame({}, {.dropped_files = {file.string()}});
  EXPECT_TRUE(d.link(0).files.empty());
  EXPECT_FALSE(d->hint);

  d.link(0).shared().state.can_share_files = true;
  d.frame({}, {.dropped_files = {missing.string(), file.string()}});
  EXPECT_EQ(d.link(0).files, std::vector<std::filesystem::path>{file});
  ASSERT_TRUE(d->hint);
  EXPECT_EQ(d->hint->first, "no file gone.txt");
}

TEST(Desk, FilesOverTheWindowSayWhereTheyWouldGo) {
  Desk d(1);
  d.connect(0);
  d->focus_machine(0);
  d.frame({}, {.files_over = true});
  // The veil is painted on the foreground, above everything the frame recorded.
  const ImDrawList* top = ImGui::GetForegroundDrawList();
  ASSERT_FALSE(top->VtxBuffer.empty());
  EXPECT_EQ(top->VtxBuffer[0].col, kFileDropVeil.packed());
}

// The labels of the buttons a frame showed, in order.
std::vector<std::string> buttons(const window::Record& shown) {
  std::vector<std::string> out;
  for (const window::Shown& s : shown.items()) {
    if (s.role == window::Role::Button) out.push_back(s.label);
  }
  return out;
}

// Clicks the button with this label: pointer down over it in one frame, up in the next.
void click(qm::test::Toolkit& kit, const window::Record& shown, const std::string& label,
           const std::function<void(draw::Ui&)>& body) {
  const window::Shown* b = shown.find(label);
  ASSERT_TRUE(b) << label;
  const ImVec2 at(b->x + b->width / 2, b->y + b->height / 2);
  kit.frame(1 / 60.f, at, false, body);
  kit.frame(1 / 60.f, at, true, body);
  kit.frame(1 / 60.f, at, false, body);
}

TEST(DeskMenus, MachineMenuOffersWakeOnlyToASleepingComputerThatCanBeWoken) {
  Desk d(2);
  d->machines[1].saved.wake = {"aa:bb:cc:dd:ee:ff"};
  d.link(1).shared().status = connection::Status::NotConnected;
  bool remove = false;
  using connection::Status;
  struct Case {
    Status status;
    bool can_wake;
    bool wake;
  };
  for (const Case& c :
       {Case{Status::NotConnected, true, true}, Case{Status::NotConnected, false, false},
        Case{Status::Connecting, true, false}, Case{Status::NeedsPairing, true, false}}) {
    const auto shown = d.kit.frame(1 / 60.f, {-1, -1}, false, [&](draw::Ui& ui) {
      machine_menu(ui, c.status, c.can_wake, *d, 1, remove);
    });
    std::vector<std::string> want = {"Pair again", "Remove this computer"};
    if (c.wake) want.insert(want.begin(), "Wake");
    EXPECT_EQ(buttons(shown), want);
  }
  const auto menu = [&](draw::Ui& ui) {
    machine_menu(ui, Status::NotConnected, true, *d, 1, remove);
  };
  const auto shown = d.kit.frame(1 / 60.f, {-1, -1}, false, menu);
  click(d.kit, shown, "Wake", menu);
  EXPECT_TRUE(d->machines[1].waking);
  EXPECT_FALSE(remove);
  click(d.kit, shown, "Remove this computer", menu);
  EXPECT_TRUE(remove);
}

TEST(DeskMenus, ComputerPickerListsTheOthersByTheirShownNames) {
  Desk d(3);
  d->machines[2].saved.name = "A computer with a very long name indeed";
  std::optional<std::size_t> chosen;
  const auto picker = [&](draw::Ui& ui) { computer_picker(ui, d->machines, 0, chosen); };
  const auto shown = d.kit.frame(1 / 60.f, {-1, -1}, false, picker);
  EXPECT_EQ(buttons(shown), (std::vector<std::string>{"B", "A computer with a ver…"}));
  click(d.kit, shown, "A computer with a ver…", picker);
  EXPECT_EQ(chosen, 2u);
}

TEST(Shell, TabsWithoutARelayHaveNoAccountAndTheNoticeCanBeDismissed) {
  qm::testing::ScopedEnv no_relay("QUILLMERE_RELAY", "");
  Desk d(0);
  d->setup = Setup::Done;
  d->notice = "Couldn't save settings: disk full";
  const window::Record shown = d.frame({});
  // The bar's tabs, its join button and the notice's button; the page's own follow.
  std::vector<std::string> bar = buttons(shown);
  bar.resize(std::min<std::size_t>(bar.size(), 5));
  EXPECT_EQ(bar, (std::vector<std::string>{"Desk", "Share", "Help", "Join a computer", "Dismiss"}));
  EXPECT_EQ(shown.find("Desk")->selected, true);
  EXPECT_EQ(shown.find("Share")->selected, false);
  ASSERT_TRUE(shown.find("Couldn't save settings: disk full"));

  d.click(shown, "Share");
  EXPECT_EQ(d->tab, Tab::Share);
  d.click(shown, "Dismiss");
  EXPECT_FALSE(d->notice);
}

// A newcomer knocking while the owner watches a computer: the window comes forward once, the
// knock's card covers the desk, and the owner's answer goes to the agent once the card has
// shown long enough.
TEST(Desk, AKnockComesForwardOnceAndIsAnsweredFromItsCardOverTheDesk) {
  Desk d(1);
  d.connect(0);
  d->focus_machine(0);
  qm::testing::AgentSetup setup;
  d->agent = setup.start();
  auto waiting = std::async(std::launch::async, [&] {
    return d->agent->wait_for_answer("Ivo's\u202e MacBook", false, "42");
  });
  qm::testing::wait_for_knock(*d->agent);

  window::Record shown = d.frame({});
  std::vector<Kind> first = d.commands();
  for (Kind k : {Kind::Restore, Kind::Focus, Kind::Attention}) {
    EXPECT_NE(std::find(first.begin(), first.end(), k), first.end()) << static_cast<int>(k);
  }
  shown = d.frame({});
  EXPECT_TRUE(d.commands().empty()) << "the window comes forward once per knock";
  EXPECT_TRUE(shown.find("Ivo's MacBook wants to join")) << "shown without the override";

  // Turning away needs no digits, but only once the card has shown for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  d.frame({});
  shown = d.frame({});
  const window::Shown* away = shown.find("Don't let it in");
  ASSERT_TRUE(away);
  EXPECT_TRUE(away->enabled);
  d.click(shown, "Don't let it in");
  d.frame({});
  EXPECT_FALSE(d->agent->knocking());
  EXPECT_FALSE(waiting.get());
  d->agent->stop();
}

}  // namespace
}  // namespace qm::viewer
