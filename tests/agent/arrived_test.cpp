/*
 * Checks what the agent does with files that viewers send: where they go, what is noted about
 * them, and how it later recognises them. No viewer connects; the tests call the agent directly
 * and replace its environment and clipboard through agent::Services. file_arrived feeds both
 * take_arrived, which hands over the notes and empties them, and was_given, which still knows the
 * paths afterwards.
 */
#include <gtest/gtest.h>

#include <future>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Answers for HOME alone, so no other variable of the machine running the tests can change the
// result. The path is captured by value because the agent keeps the function after this call.
folders::Environment home_at(const fs::path& home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return std::nullopt;
  };
}

TEST(Arrived, DownloadsFolder) {
  AgentSetup setup;
  ScratchFolder home;
  agent::Services services = setup.services();
  services.environment = home_at(home.path());
  auto agent = setup.start_with(setup.options(), services);
  EXPECT_EQ(agent->downloads_folder(), home.path() / "Downloads");
  agent->stop();

  AgentSetup demo_setup;
  agent::Services demo_services = demo_setup.services();
  // HOME is set here too, to show that a demo agent uses its own folder regardless.
  demo_services.environment = home_at(home.path());
  auto demo = demo_setup.start_with(demo_setup.options(true), demo_services);
  EXPECT_EQ(demo->downloads_folder(), demo_setup.folder.path() / "Downloads");

  AgentSetup homeless;
  agent::Services no_home = homeless.services();
  // Without HOME the agent falls back to its own folder instead of failing.
  no_home.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto lost = homeless.start_with(homeless.options(), no_home);
  EXPECT_EQ(lost->downloads_folder(), homeless.folder.path() / "Downloads");
}

TEST(Arrived, FilesAreNotedAndKnownAsGiven) {
  AgentSetup setup;
  std::vector<std::string> clipboard;
  agent::Services services = setup.services();
  services.write_file = [&](const std::string& path) -> Result<void> {
    clipboard.push_back(path);
    // The second copy fails. That file must still be noted, and the third must still be tried.
    if (clipboard.size() == 2) return fail("no selection owner");
    return {};
  };
  auto agent = setup.start_with(setup.options(), services);
  int changes = 0;
  agent->on_change([&] { ++changes; });

  // wait_for_answer blocks until the owner answers, so it runs on another thread while this one
  // plays the owner with the same number, "12".
  auto waiting =
      std::async(std::launch::async, [&] { return agent->wait_for_answer("Lap", false, "12"); });
  agent->answer_knock(wait_for_knock(*agent), agent::KnockAnswer::Always, "12");
  const Credential lap = *waiting.get();
  // Pairing has already run the callback, so the count starts afresh for the files.
  changes = 0;

  const fs::path downloads = agent->downloads_folder();
  const fs::path report = downloads / "report.pdf";
  agent->file_arrived(lap.id, report);
  agent->file_arrived(lap.id, report);  // the same path twice: two notes
  ASSERT_TRUE(agent->remove(lap.id));
  agent->file_arrived(lap.id, downloads / "late.txt");
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(setup.reports.has("copying a file: no selection owner"));
  EXPECT_EQ(clipboard.size(), 3u);
  // The name is settled on arrival: the first two notes keep "Lap" although that viewer has since
  // been removed, and the file that came after the removal has an empty name.
  EXPECT_EQ(agent->take_arrived(),
            (std::vector<agent::Arrived>{
                {"Lap", report}, {"Lap", report}, {"", downloads / "late.txt"}}));
  EXPECT_TRUE(agent->take_arrived().empty());

  // An empty list counts as given, since it holds no path that did not arrive.
  EXPECT_TRUE(agent->was_given({}));
  EXPECT_TRUE(agent->was_given({report, downloads / "late.txt"}));
  // This leads to the same file, but ".." is not resolved, so the path doesn't match the one
  // noted.
  EXPECT_TRUE(agent->was_given({downloads / "." / ".." / "Downloads" / "report.pdf"}) == false);
  // One of the owner's own files beside one that arrived.
  EXPECT_FALSE(agent->was_given({report, downloads / "mine.txt"}));
  // Moved out of the downloads folder and copied from there.
  EXPECT_FALSE(agent->was_given({setup.folder.path() / "report.pdf"}));
  // Paths are compared part by part, so a doubled slash makes no difference.
  EXPECT_TRUE(agent::given_path_matches(downloads / "x" / "y", {downloads / "x//y"}));
}

TEST(Arrived, DemoClipboardHoldsTheFile) {
  AgentSetup setup;
  auto agent = setup.start(true);
  agent->file_arrived("someone", "/tmp/a.txt");
  EXPECT_EQ(agent->demo_clipboard(), "file:/tmp/a.txt");
}

}  // namespace
}  // namespace qm::testing
