/*
 * Checks the window's decisions without a window: which desk action a key means, whether closing
 * is refused, when a knock brings the window forward and how an arrived file is announced. Input
 * goes in as plain values, and the commands sent land in a recording handle that is read
 * afterwards. What has to last between frames, such as the knock last seen, is held by the caller
 * and passed in each time.
 */
#include "viewer/window_logic.hpp"

#include <gtest/gtest.h>

#include "tests/viewer/key_events.hpp"
#include "tools/recording_handle.hpp"

namespace qm::viewer {
namespace {

using namespace testing::keys;
using Kind = window::Command::Kind;
using Action = DeskAction::Kind;

// take empties the recorder, so each check sees only the commands sent since the one before.
std::vector<Kind> kinds(testing::RecordingHandle& recorder) {
  std::vector<Kind> out;
  for (const auto& c : recorder.take()) out.push_back(c.kind);
  return out;
}

TEST(WindowLogic, DeskShortcutsWithCtrlAlt) {
  const int ctrl_alt = window::kCtrl | window::kAlt;
  // The logical key is the character and the physical key its place on the keyboard; down takes
  // them in this order.
  struct Case {
    std::int32_t logical, physical;
    std::optional<DeskAction> action;
  };
  const Case cases[] = {
      {'0', 39, DeskAction{Action::BackToDesk}},
      {'3', 32, DeskAction{Action::Focus, 2}},
      {'4', 33, std::nullopt},  // three computers only: the key goes on
      {'d', 7, DeskAction{Action::NextDisplay}},
      {'f', 9, DeskAction{Action::FullScreen}},
      {'s', 22, DeskAction{Action::SideBySide}},
      {'q', 20, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desk_action({down(c.logical, c.physical, ctrl_alt)}, 3), c.action) << c.logical;
  }
  // The same key with Ctrl alone is no shortcut; both modifiers are needed.
  EXPECT_EQ(desk_action({down('3', 32, window::kCtrl)}, 3), std::nullopt);
}

TEST(WindowLogic, ClosingWhileSharingMinimisesUnlessQuitting) {
  testing::RecordingHandle recorder;
  window::Input input;
  input.close_requested = true;
  // The two flags are sharing and quitting. Only sharing without quitting holds the window open,
  // and the close is cancelled before the window is minimised.
  EXPECT_TRUE(keep_open_while_sharing(input, true, false, recorder.handle()));
  EXPECT_EQ(kinds(recorder), (std::vector<Kind>{Kind::CancelClose, Kind::Minimise}));
  EXPECT_FALSE(keep_open_while_sharing(input, true, true, recorder.handle()));
  EXPECT_FALSE(keep_open_while_sharing(input, false, false, recorder.handle()));
  input.close_requested = false;
  EXPECT_FALSE(keep_open_while_sharing(input, true, false, recorder.handle()));
  // The three refused cases sent no command at all, so an ordinary close is left to run its
  // course.
  EXPECT_TRUE(kinds(recorder).empty());
}

TEST(WindowLogic, AKnockBringsTheWindowForwardOncePerKnock) {
  testing::RecordingHandle recorder;
  std::optional<KnockSeen> seen;
  // Every call gets this same time, so here only the knock's id decides whether the window comes
  // forward.
  const auto now = std::chrono::steady_clock::now();
  const std::vector<Kind> forward = {Kind::Restore, Kind::Focus, Kind::Attention};
  EXPECT_TRUE(come_forward_for_knock(seen, 41, now, recorder.handle()));
  EXPECT_EQ(kinds(recorder), forward);
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_FALSE(come_forward_for_knock(seen, 41, now, recorder.handle()));
  }
  EXPECT_TRUE(kinds(recorder).empty());
  // Another knock, and the same one again after none waited, each come forward once more.
  EXPECT_TRUE(come_forward_for_knock(seen, 42, now, recorder.handle()));
  // A frame with no knock waiting clears the memory. That is why 42 counts as new again in the
  // next call.
  EXPECT_FALSE(come_forward_for_knock(seen, std::nullopt, now, recorder.handle()));
  EXPECT_FALSE(seen);
  EXPECT_TRUE(come_forward_for_knock(seen, 42, now, recorder.handle()));
  // Two more times forward with three commands each make six; the call without a knock added none.
  EXPECT_EQ(kinds(recorder).size(), 6u);
}

TEST(WindowLogic, ArrivedFileNotice) {
  // Only the last part of the path is shown.
  EXPECT_EQ(arrived_notice("Ana", "/home/me/Downloads/photo.jpg"),
            "Ana sent photo.jpg. It's in Downloads, and ready to paste.");
  // The byte ff is not valid UTF-8 and becomes U+FFFD, while the direction mark U+202E is dropped,
  // so a file name can't garble or reorder the sentence.
  EXPECT_EQ(arrived_notice("Ana", "/tmp/bad\xff\u202Ename.txt"),
            "Ana sent bad\uFFFDname.txt. It's in Downloads, and ready to paste.");
}

}  // namespace
}  // namespace qm::viewer
