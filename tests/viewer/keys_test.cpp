/*
 * Checks the steps from a window key event to a key on the wire: key_name picks the name,
 * translate_key adds presses and releases while recording held keys in DeskInput, and release_held
 * empties that record. The last test covers desk_shortcut_key and app_key, which look through a
 * frame's events for the desk's own shortcuts.
 */
#include "viewer/keys.hpp"

#include <gtest/gtest.h>

#include "tests/viewer/key_events.hpp"

namespace qm::viewer {
namespace {

using namespace testing::keys;

TEST(KeyNames, LettersFollowTheLayoutAndEverythingElseThePosition) {
  struct Case {
    const char* what;
    std::int32_t logical, physical;
    std::optional<std::string> name;
  };
  // An ASCII letter is named by its logical code, so 'a' at position 20 is still A. Anything else
  // goes by position: 0x444 at position 4 is A, and '&' at position 30 is 1, the same name as
  // keypad 1 at 89. With position 0 the logical code has to do, which works for '[' and Home but
  // gives no name for 0xe9. Modifier keys have no name here either.
  const Case cases[] = {
      {"a", 'a', 4, "A"},
      {"a on a French layout, at the Q position", 'a', 20, "A"},
      {"a Cyrillic letter at the A position", 0x444, 4, "A"},
      {"minus", '-', 45, "-"},
      {"quote", '\'', 52, "'"},
      {"a German sharp s at the minus position", 0xdf, 45, "-"},
      {"enter", '\r', 40, "Enter"},
      {"space", ' ', 44, "Space"},
      {"right arrow", window::kNonCharacterKey | 79, 79, "Right"},
      {"F5", window::kNonCharacterKey | 62, 62, "F5"},
      {"F13", window::kNonCharacterKey | 104, 104, "F13"},
      {"digit 0", '0', 39, "0"},
      {"a shifted digit row on a French layout", '&', 30, "1"},
      {"keypad 1", window::kNonCharacterKey | 89, 89, "1"},
      {"keypad 0", window::kNonCharacterKey | 98, 98, "0"},
      {"keypad enter", window::kNonCharacterKey | 88, 88, "Enter"},
      {"keypad times", window::kNonCharacterKey | 85, 85, "*"},
      {"play", window::kNonCharacterKey | 261, 261, "MediaPlayPause"},
      {"no position, a bracket", '[', 0, "["},
      {"no position, home", window::kNonCharacterKey | 74, 0, "Home"},
      {"no position, a letter outside ASCII", 0xe9, 0, std::nullopt},
      {"left shift", window::kNonCharacterKey | 225, 225, std::nullopt},
      {"right super", window::kNonCharacterKey | 231, 231, std::nullopt},
      {"a key the wire has no name for", window::kNonCharacterKey | 120, 120, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_name(window::KeyEvent{c.logical, c.physical, true}), c.name) << c.what;
  }
}

TEST(KeyNames, ModifierStateTakesSuperForCommand) {
  EXPECT_EQ(modifiers_of(window::kSuper), kCommandOnly);
  EXPECT_EQ(modifiers_of(window::kCtrl | window::kAlt | window::kShift),
            (Modifiers{true, true, true, false, false}));
}

TEST(KeyTranslation, ModifierKeysAloneNeverTravelAsKeys) {
  DeskInput desk;
  std::vector<InputEvent> out;
  // Positions 224 to 231 are the modifier keys of both sides. None of them may add an event here,
  // whether going down or up.
  for (std::int32_t usage = 224; usage <= 231; ++usage) {
    translate_key(desk, down(window::kNonCharacterKey | usage, usage, 0), out);
    translate_key(desk, up(window::kNonCharacterKey | usage, usage, 0), out);
  }
  EXPECT_TRUE(out.empty());
}

TEST(KeyTranslation, AHeldKeyIsPressedAgainOnRepeatAndReleasedOnce) {
  DeskInput desk;
  std::vector<InputEvent> out;
  // A repeat adds another press with no release between. The first key up takes A out of
  // held_keys, so the second finds nothing to release.
  translate_key(desk, down('a', 4, 0), out);
  translate_key(desk, down('a', 4, 0, true), out);
  translate_key(desk, up('a', 4, 0), out);
  translate_key(desk, up('a', 4, 0), out);  // not held any more
  EXPECT_EQ(out, (std::vector<InputEvent>{press("A"), press("A"), release("A")}));
  EXPECT_TRUE(desk.held_keys.empty());
}

TEST(KeyTranslation, ReleaseHeldLetsGoOfKeysThenModifiersThenButtons) {
  DeskInput desk;
  desk.held_keys = {"Z", "A"};
  desk.held_modifiers = {"Shift", "Alt"};
  desk.held_buttons = {MouseButton::Right, MouseButton::Left};
  // Keys and modifiers come out in alphabetical order, not in the order they are listed above.
  EXPECT_EQ(release_held(desk),
            (std::vector<InputEvent>{release("A"), release("Z"), release("Alt"), release("Shift"),
                                     InputEvent::MouseButton{MouseButton::Right, false},
                                     InputEvent::MouseButton{MouseButton::Left, false}}));
  // The first call also cleared the record, so calling again cannot send a release twice.
  EXPECT_TRUE(release_held(desk).empty());
}

TEST(WindowShortcuts, FirstKeyWithCtrlAltByPositionSkippingModifierKeys) {
  const int ctrl_alt = window::kCtrl | window::kAlt;
  // Ctrl, then Alt (pressed while both are held), then the key at the 3 position, which a
  // French layout makes a quote mark.
  EXPECT_EQ(desk_shortcut_key({down(window::kNonCharacterKey | 224, 224, window::kCtrl),
                               down(window::kNonCharacterKey | 226, 226, ctrl_alt),
                               down('"', 32, ctrl_alt), down('d', 7, ctrl_alt)}),
            "3");
  // D comes with Ctrl alone, and S has both modifiers but is only a repeat, so neither counts.
  EXPECT_EQ(desk_shortcut_key({down('d', 7, window::kCtrl), down('s', 22, ctrl_alt, true)}),
            std::nullopt);
  // A key going up is passed over, and Shift held on top of Ctrl and Alt does not spoil the
  // shortcut.
  EXPECT_EQ(desk_shortcut_key({up('f', 9, ctrl_alt), down('f', 9, ctrl_alt | window::kShift)}),
            "F");

  // Ctrl is required and Shift may be added, but Alt rules the key out, which keeps these apart
  // from the Ctrl+Alt shortcuts above. Super does not stand in for Ctrl.
  EXPECT_EQ(app_key({down('q', 20, window::kCtrl)}), AppKey::Quit);
  EXPECT_EQ(app_key({down('h', 11, window::kCtrl | window::kShift)}), AppKey::Hide);
  EXPECT_EQ(app_key({down('q', 20, ctrl_alt), down('q', 20, window::kSuper)}), std::nullopt);
}

}  // namespace
}  // namespace qm::viewer
