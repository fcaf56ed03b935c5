/*
 * Starts the viewer on prepared files and checks what it takes from them, what it refuses, and
 * what it writes back when sharing or the list of computers changes. Files must be in place before
 * the app is created, because that is when they are read. Tests that need a different service skip
 * the fixture's make() and pass an altered set to ViewerApp::create.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/store/sealed.hpp"
#include "platform/net/socket.hpp"
#include "tests/viewer/app_fixture.hpp"

namespace qm::viewer {
namespace {

using testing::AppFixture;

void write(const std::filesystem::path& path, const std::string& text) {
  // The data folder doesn't exist in a new fixture, and opening a stream won't create it.
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the app
  // looks for it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void save(const AppFixture& f, const Saved& saved) {
  // A failed assertion leaves this helper only; the calling test is marked failed but runs on.
  ASSERT_TRUE(save_machines(f.folder(), saved));
}

TEST(AppState, AFileThatCannotBeReadStopsTheStartAndStaysAsItWas) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      // Sealed under a key this run doesn't have.
      {std::string(store::kMagic) + std::string(60, 'x'), "these settings are locked"},
      {R"({"sharing":false,"machines":[{"name":1}]})", "is damaged"},
      {"{", "is damaged"},
  };
  for (const Case& c : cases) {
    // A new scratch folder for each case, so no case sees files left by another.
    AppFixture f;
    write(f.folder() / MACHINES_FILE, c.content);
    auto app = f.make();
    ASSERT_FALSE(app) << c.content;
    EXPECT_NE(app.error().text().find(c.error), std::string::npos) << app.error().text();
    // A refused start must not replace the user's file with an empty list.
    EXPECT_EQ(read(f.folder() / MACHINES_FILE), c.content);
  }
}

TEST(AppState, WithoutADataFolderThereIsNoStart) {
  AppFixture f;
  AppServices s = f.services();
  // Hides HOME as well as XDG_DATA_HOME, leaving nothing to derive a folder from.
  s.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto app = ViewerApp::create({}, window::Handle(), s);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().text(), "no settings folder");
}

TEST(AppState, BuildsFromTheSavedFile) {
  AppFixture f;
  Saved saved;
  saved.setup = Setup::Welcome;
  saved.machines = {AppFixture::machine("a"), AppFixture::machine("b")};
  // The first computer holds colour 1 and the second has none, so colour 0 is unused and goes to
  // the second.
  saved.machines[0].color = 1;
  save(f, saved);
  StartOptions options;
  options.keys_renewed = true;
  auto app = f.make(std::move(options));
  ASSERT_TRUE(app) << app.error().text();
  ViewerApp& a = **app;
  ASSERT_EQ(a.machines.size(), 2u);
  EXPECT_EQ(f.links.size(), 2u);
  // A list with computers needs no first-run steps; new ones get the least used colour.
  EXPECT_EQ(a.setup, Setup::Done);
  EXPECT_EQ(a.machines[0].saved.color, 1u);
  EXPECT_EQ(a.machines[1].saved.color, 0u);
  EXPECT_NE(a.notice.value_or("").find("key store"), std::string::npos);
  EXPECT_TRUE(a.browser);
  EXPECT_TRUE(a.screen_granted);
  EXPECT_FALSE(a.accessibility_granted);
  EXPECT_FALSE(a.sharing);

  AppFixture empty;
  Saved first_run;
  first_run.setup = Setup::Find;
  save(empty, first_run);
  auto fresh = empty.make();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->setup, Setup::Find);
}

TEST(AppState, AnUnreadableSignInIsANoticeNotAStop) {
  AppFixture f;
  write(f.folder() / ACCOUNT_FILE, std::string(store::kMagic) + std::string(40, 'y'));
  StartOptions options;
  // Renewed keys alone would give a notice about the key store; here the sign-in notice is the one
  // expected to show.
  options.keys_renewed = true;
  auto app = f.make(std::move(options));
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_TRUE((*app)->notice.value_or("").starts_with("Couldn't read your sign-in. "))
      << (*app)->notice.value_or("");
  (*app)->forget_account();
  // Forgetting deletes the file even though its content could never be read.
  EXPECT_FALSE(std::filesystem::exists(f.folder() / ACCOUNT_FILE));
}

TEST(AppState, SharingThatCannotStartIsSwitchedOffAndSaved) {
  AppFixture f;
  // Port 0 lets the system pick a free one. The listener lives to the end of the test, so the port
  // is still occupied when the app tries to bind it.
  auto taken = net::Listener::bind("0.0.0.0", 0);
  ASSERT_TRUE(taken);
  Saved saved;
  saved.sharing = true;
  save(f, saved);
  AppServices s = f.services();
  s.sharing_port = taken->port();
  auto app = ViewerApp::create({}, window::Handle(), s);
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_FALSE((*app)->sharing);
  EXPECT_FALSE((*app)->agent);
  EXPECT_TRUE((*app)->notice.value_or("").starts_with("Couldn't start sharing. "));
  EXPECT_NE((*app)->notice->find("is in use"), std::string::npos) << *(*app)->notice;
  auto back = load_machines(f.folder());
  // The outer check is for a failed load, the inner one for a missing file.
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->sharing);
}

TEST(AppState, SharingSwitchesOnAndOffAndIsRemembered) {
  AppFixture f;
  StartOptions options;
  options.demo = 0;
  auto app = f.make(std::move(options));
  ASSERT_TRUE(app) << app.error().text();
  ViewerApp& a = **app;
  EXPECT_EQ(a.setup, Setup::Done);
  EXPECT_FALSE(a.browser);  // no nearby computers in a demo
  // A copy, not a reference, because it is used again after the app is gone.
  const auto demo_folder = a.folder.parent_path();
  EXPECT_TRUE(std::filesystem::exists(demo_folder));

  a.set_sharing(true);
  ASSERT_TRUE(a.agent) << a.notice.value_or("");
  EXPECT_TRUE(a.sharing);
  EXPECT_EQ(a.agent->options().ip, "127.0.0.1");
  EXPECT_EQ(a.agent->options().os, "linux");
  EXPECT_NE(a.agent->port(), 0);
  auto on = load_machines(a.folder);
  ASSERT_TRUE(on && *on);
  EXPECT_TRUE((*on)->sharing);

  a.set_sharing(false);
  EXPECT_FALSE(a.agent);
  auto off = load_machines(a.folder);
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->sharing);

  // Destroying the app is what removes the demo folder. The reference `a` is dead from here on.
  app->reset();
  EXPECT_FALSE(std::filesystem::exists(demo_folder));
}

TEST(AppState, RemovingComputersKeepsTheFocusOnTheSameOne) {
  AppFixture f;
  Saved saved;
  saved.machines = {AppFixture::machine("a"), AppFixture::machine("b"), AppFixture::machine("c")};
  save(f, saved);
  auto app = f.make();
  ASSERT_TRUE(app);
  ViewerApp& a = **app;
  // Focus is an index into the list, so it has to follow its computer. With a, b, c and focus 2 on
  // c, removing index 0 leaves b, c and moves the focus to 1. The split closes although neither of
  // its two computers was removed.
  a.focused = 2;
  a.split = Split{2, 1, 0.5f};
  a.remove_machine(0);
  EXPECT_EQ(a.focused, 1u);
  EXPECT_EQ(a.machines[*a.focused].saved.name, "c");
  EXPECT_FALSE(a.split);
  // This time the focused computer itself goes, so the focus is cleared instead of passing to b.
  a.remove_machine(1);
  EXPECT_FALSE(a.focused);
  ASSERT_EQ(a.machines.size(), 1u);
  EXPECT_EQ(a.machines[0].saved.name, "b");
}

TEST(AppState, TapKeyPressesThenReleases) {
  std::vector<InputEvent> events;
  tap_key("Escape", events);
  // Order matters: a release sent before its press would leave the key held down.
  EXPECT_EQ(events, (std::vector<InputEvent>{InputEvent::Key{"Escape", true},
                                             InputEvent::Key{"Escape", false}}));
}

}  // namespace
}  // namespace qm::viewer
