// The title strip's drag handle in the toolkit's context without a window: the pointer is
// fed to the toolkit directly and the window commands land in a recording handle.
#include "viewer/title_bar.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "tools/recording_handle.hpp"
#include "viewer/look/fonts.hpp"

namespace qm::viewer {
namespace {

using Kind = window::Command::Kind;

class TitleBar : public ::testing::Test {
 protected:
  TitleBar() : context_(ImGui::CreateContext()) {
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(800, 600);
    fonts_.emplace(look::install_fonts(std::nullopt));
  }
  ~TitleBar() override { ImGui::DestroyContext(context_); }

  // One frame with the pointer at (x, y), the primary button held or not; a button drawn
  // over the strip afterwards reports whether it was clicked.
  bool frame(float x, float y, bool held, bool maximised = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.f / 60;
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = held;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    window::Input input;
    input.maximised = maximised;
    window::Record record;
    window::Frame f{input, nullptr, record, recorder.handle()};
    draw::Ui ui{f, *fonts_};
    title_bar_drag(ui, {0, 0, 800, 34});
    ImGui::SetCursorScreenPos(ImVec2(700, 5));
    const bool clicked = ImGui::Button("over", ImVec2(60, 24));
    ImGui::End();
    ImGui::Render();
    return clicked;
  }

  std::vector<Kind> kinds() {
    std::vector<Kind> out;
    for (const auto& c : recorder.take()) out.push_back(c.kind);
    return out;
  }

  testing::RecordingHandle recorder;

 private:
  ImGuiContext* context_;
  std::optional<look::Fonts> fonts_;
};

TEST_F(TitleBar, DragStartsTheWindowMoveOnce) {
  frame(100, 10, false);
  frame(100, 10, true);
  EXPECT_TRUE(kinds().empty());  // a press alone is no drag
  frame(130, 12, true);
  frame(160, 14, true);
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::StartDrag});
  frame(160, 14, false);
  for (int i = 0; i < 30; ++i) frame(100, 10, false);  // not a double click
  frame(100, 10, true);
  frame(140, 10, true);
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::StartDrag});
}

TEST_F(TitleBar, DoubleClickTogglesMaximised) {
  for (bool maximised : {false, true}) {
    frame(100, 10, false, maximised);
    frame(100, 10, true, maximised);
    frame(100, 10, false, maximised);
    frame(100, 10, true, maximised);
    frame(100, 10, false, maximised);
    const auto commands = recorder.take();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, Kind::Maximise);
    EXPECT_EQ(commands[0].on, !maximised);
    for (int i = 0; i < 30; ++i) frame(100, 10, false);  // past the double-click time
  }
}

TEST_F(TitleBar, ButtonsDrawnOverTheStripStillTakeTheirClicks) {
  frame(720, 15, false);
  frame(720, 15, true);
  EXPECT_TRUE(frame(720, 15, false));
  EXPECT_TRUE(kinds().empty());
}

}  // namespace
}  // namespace qm::viewer
