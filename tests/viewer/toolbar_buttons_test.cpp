// The session toolbar's buttons for the states of the focused computer, as a table.
#include <gtest/gtest.h>

#include "viewer/pages/toolbar_buttons.hpp"

namespace qm::viewer {
namespace {

using Labels = std::vector<std::string>;

// Keeps the order of the buttons, so comparing the result also catches a wrong order or an extra
// button.
Labels labels(const ToolbarFacts& facts) {
  Labels out;
  for (const auto& b : toolbar_buttons(facts)) out.push_back(b.label);
  return out;
}

// The pointer leads into the caller's vector, which must be kept in a variable and left unchanged
// while the pointer is used. Null means that no button has the action.
const ToolbarButton* find(const std::vector<ToolbarButton>& buttons, ToolbarAction action) {
  for (const auto& b : buttons) {
    if (b.action == action) return &b;
  }
  return nullptr;
}

// With the permission granted, the button about system shortcuts stays away. One computer then
// gives just "Full screen", and each test adds only the facts it is about.
ToolbarFacts granted(std::size_t machines) {
  ToolbarFacts f;
  f.machines = machines;
  f.accessibility_granted = true;
  return f;
}

TEST(Toolbar, ButtonsShownForEachStateFromTheRightEnd) {
  ToolbarFacts hearing = granted(3);
  // Being able to hear brings the button; listening already turns its label from "Hear it" into
  // "Mute".
  hearing.can_hear = true;
  hearing.listening = true;
  ToolbarFacts split = granted(3);
  split.split = true;  // the system-shortcut button stays hidden while split
  split.accessibility_granted = false;
  ToolbarFacts files = granted(1);
  files.copied_files = 3;
  // A single file changes the wording: the label drops the number instead of saying "Get 1 files".
  ToolbarFacts one_file = files;
  one_file.copied_files = 1;
  ToolbarFacts displays = granted(1);
  // U+202E reverses the direction of the text after it. The name comes from the other computer,
  // and the expected label "StudioDisplay" has the character removed. The escape takes exactly
  // four digits, so the D that follows belongs to the name.
  displays.displays = {{4, "Built-in"}, {9, "Studio\u202EDisplay"}};
  displays.display = 9;
  // No display in the list has the id 77, so the label falls back to the first one, "Built-in".
  ToolbarFacts unknown_display = displays;
  unknown_display.display = 77;
  // With one display there is nothing to switch to, so no display button is expected.
  ToolbarFacts one_display = granted(1);
  one_display.displays = {{4, "Built-in"}};
  // Without the permission the button first offers the shortcuts; once control has been asked for,
  // it leads to the settings instead.
  ToolbarFacts not_asked = granted(1);
  not_asked.accessibility_granted = false;
  ToolbarFacts asked = not_asked;
  asked.asked_control = true;
  struct Case {
    const char* name;
    ToolbarFacts facts;
    Labels labels;
  };
  for (const Case& c : {
           Case{"one computer", granted(1), {"Full screen"}},
           Case{"two computers", granted(2), {"Full screen", "Side by side"}},
           Case{"three computers, listening", hearing, {"Full screen", "Side by side", "Mute"}},
           Case{"split shown", split, {"Full screen", "One at a time"}},
           Case{"three files", files, {"Full screen", "Get 3 files"}},
           Case{"one file", one_file, {"Full screen", "Get copied file"}},
           Case{"display in use", displays, {"Full screen", "StudioDisplay"}},
           Case{"display not listed", unknown_display, {"Full screen", "Built-in"}},
           Case{"one display", one_display, {"Full screen"}},
           Case{"permission not asked", not_asked, {"Full screen", "Use Alt+Tab there"}},
           Case{"permission asked", asked, {"Full screen", "Open Accessibility settings"}},
       }) {
    EXPECT_EQ(labels(c.facts), c.labels) << c.name;
  }
}

// With two computers the one beside is already settled, so the button toggles at once. With three
// it has to ask which, unless a split is showing, which it then ends.
TEST(Toolbar, SideBySideTogglesWithTwoOrASplitAndOtherwiseOpensThePicker) {
  struct Case {
    std::size_t machines;
    bool split;
    ToolbarAction action;
  };
  for (const Case& c :
       {Case{2, false, ToolbarAction::ToggleSideBySide}, Case{3, false, ToolbarAction::PickBeside},
        Case{3, true, ToolbarAction::ToggleSideBySide}}) {
    ToolbarFacts f = granted(c.machines);
    f.split = c.split;
    // Held in a local because find returns a pointer into it.
    const auto buttons = toolbar_buttons(f);
    const auto* button = find(buttons, c.action);
    ASSERT_TRUE(button) << c.machines << " " << c.split;
    EXPECT_EQ(button->tooltip, "Ctrl+Alt+S");
  }
}

TEST(Toolbar, TooltipsNameLinuxKeysAndTheSoundNoteWhenThereIsOne) {
  ToolbarFacts f = granted(1);
  f.can_hear = true;
  f.copied_files = 2;
  f.displays = {{1, "A"}, {2, "B"}};
  auto buttons = toolbar_buttons(f);
  EXPECT_EQ(find(buttons, ToolbarAction::FullScreen)->tooltip, "Ctrl+Alt+F");
  EXPECT_EQ(find(buttons, ToolbarAction::NextDisplay)->tooltip, "Ctrl+Alt+D for the next display");
  EXPECT_EQ(find(buttons, ToolbarAction::Listen)->tooltip, "Plays that computer's sound here");
  EXPECT_EQ(find(buttons, ToolbarAction::Listen)->label, "Hear it");
  EXPECT_TRUE(find(buttons, ToolbarAction::FetchCopied)->stands_out);
  EXPECT_FALSE(find(buttons, ToolbarAction::FullScreen)->stands_out);
  // A note takes the place of the usual tooltip. The list is built again below because the buttons
  // are made from the facts at the time of the call.
  f.sound_note = "no speakers";
  buttons = toolbar_buttons(f);
  EXPECT_EQ(find(buttons, ToolbarAction::Listen)->tooltip, "no speakers");
}

}  // namespace
}  // namespace qm::viewer
