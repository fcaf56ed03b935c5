// The code boxes driven through the toolkit's own text field: typing, pasting, focus and
// the row's geometry.
#include <gtest/gtest.h>
#include <imgui.h>

#include "tests/viewer/toolkit.hpp"
#include "viewer/draw/code_input.hpp"

namespace qm {
namespace {

using test::Feed;
using test::Toolkit;

// A dialog holding one code entry, as the pairing and knock dialogs use it.
struct Entry {
  std::string text;
  int n = 8;
  bool enabled = true;
  bool focus = true;  // asks for the keyboard every frame, as a dialog does until it has it
  draw::CodeEntry last;
  window::Record record;

  // Draws one frame and overwrites `record` and `last`, so a test checks their values before its
  // next call; only `text` and the settings carry over.
  void frame(Toolkit& kit, Feed feed = {}) {
    record = kit.frame(feed, [&](draw::Ui& ui) {
      // The argument reads `last` from the frame before, since the assignment happens after the
      // call returns. The keyboard is therefore asked for until a frame reports focus, and asked
      // for again if focus is lost.
      last = draw::code_input_row(ui, text, n, enabled, focus && !last.focused);
    });
  }
};

// A two-box row of digits driven one typed text a frame.
struct CodeEntryFrames {
  // Both references belong to the test, which must keep the kit and the string alive for as long
  // as it calls step().
  Toolkit& kit;
  std::string& text;
  bool focused = false;
  void step(const std::string& typed) {
    Feed feed;
    feed.typed = typed;
    kit.frame(feed, [&](draw::Ui& ui) {
      // The final `true` limits the row to digits, and `!focused` again uses the previous frame's
      // answer, so the first step always asks for the keyboard.
      focused = draw::code_input_row(ui, text, 2, true, !focused, true).focused;
    });
  }
};

// Each case goes through the real text field with either typing or a paste, then compares what is
// left in the caller's string. Characters that are not part of a code are dropped without using up
// a box: "ab-12 cd" loses its hyphen and its space and fills six boxes. Once the row is full the
// rest is ignored, so "4x27" in two boxes stops at "4X".
TEST(KitCodeInput, TypedAndPastedTextKeepsOnlyCodeCharactersInUpperCase) {
  struct Case {
    const char* name;
    int n;
    std::string typed;
    std::string pasted;
    std::string kept;
  };
  for (const Case& c : {Case{"typed", 8, "ab-12 cd", "", "AB12CD"},
                        Case{"pasted beyond the row", 8, "", "abcdefghijklmnopqrst", "ABCDEFGH"},
                        Case{"typed beyond the row", 8, "abcdefghij", "", "ABCDEFGH"},
                        Case{"non-ASCII and punctuation", 8, "é1ß2.!?3", "", "123"},
                        Case{"two boxes", 2, "4x27", "", "4X"}}) {
    SCOPED_TRACE(c.name);
    Toolkit kit;
    Entry entry;
    entry.n = c.n;
    entry.frame(kit);  // asks for the keyboard
    entry.frame(kit);
    ASSERT_TRUE(entry.last.focused);
    if (!c.typed.empty()) {
      // One character a frame, as a person types.
      for (std::size_t i = 0; i < c.typed.size();) {
        // A first byte of the form 110xxxxx opens a two-byte UTF-8 character, so "é" and "ß" are
        // fed whole instead of as broken halves. The cases contain no longer sequences.
        const std::size_t length = (c.typed[i] & 0xe0) == 0xc0 ? 2 : 1;
        Feed feed;
        feed.typed = c.typed.substr(i, length);
        entry.frame(kit, feed);
        i += length;
      }
    }
    if (!c.pasted.empty()) {
      ImGui::SetClipboardText(c.pasted.c_str());
      Feed paste;
      paste.ctrl = true;
      paste.keys = {ImGuiKey_V};
      entry.frame(kit, paste);
      // This is checked right after the paste, because the flag describes a single frame and the
      // idle frames below clear it.
      EXPECT_TRUE(entry.last.changed);
    }
    entry.frame(kit);
    entry.frame(kit);
    EXPECT_EQ(entry.text, c.kept);
    EXPECT_FALSE(entry.last.changed);  // nothing new in a frame without input
  }
}

// The outlined index counts from 0 and equals the number of characters held, which is the next box
// to fill. With all eight filled that would be 8, past the end, so it stays at 7.
TEST(KitCodeInput, TheNextBoxIsOutlinedWhileFocusedAndTheLastOnceFull) {
  struct Case {
    std::string text;
    std::optional<std::size_t> outlined;
  };
  for (const Case& c : {Case{"", 0}, Case{"AB12CD", 6}, Case{"AB12CDEF", 7}}) {
    SCOPED_TRACE(c.text);
    Toolkit kit;
    Entry entry;
    entry.text = c.text;
    entry.frame(kit);
    // The first frame only asks for the keyboard; the outline is checked on the frame after it.
    entry.frame(kit);
    EXPECT_EQ(entry.last.outlined, c.outlined);
    ASSERT_EQ(entry.last.boxes.size(), 8u);
  }
  // Without the keyboard no box is outlined.
  Toolkit kit;
  Entry entry;
  entry.focus = false;
  entry.frame(kit);
  entry.frame(kit);
  EXPECT_FALSE(entry.last.focused);
  EXPECT_EQ(entry.last.outlined, std::nullopt);
}

// The entry still asks for the keyboard here, as `focus` keeps its default, so the test also shows
// that a disabled row refuses that request.
TEST(KitCodeInput, DisabledEntryTakesNoInputAndIsRecordedAsSuch) {
  Toolkit kit;
  Entry entry;
  entry.n = 2;
  entry.enabled = false;
  entry.text = "4";
  entry.frame(kit);
  Feed feed;
  // There is a free box, so a row that took input would end up as "47".
  feed.typed = "7";
  entry.frame(kit, feed);
  entry.frame(kit);
  EXPECT_EQ(entry.text, "4");
  // The two-box row is recorded under this label, while the eight-box row in the next test is
  // found as "Pairing code".
  const auto* shown = entry.record.find("Number on the other screen");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->role, window::Role::TextInput);
  EXPECT_FALSE(shown->enabled);
  EXPECT_FALSE(entry.last.focused);
}

// Cleaning does not depend on focus or typing: one frame without the keyboard rewrites the
// caller's string. The nine characters lose their hyphen and become the eight that fit.
TEST(KitCodeInput, CallerTextIsCleanedAndReportedAsAChange) {
  Toolkit kit;
  Entry entry;
  entry.focus = false;
  entry.text = "k7pm-3xqd";
  entry.frame(kit);
  EXPECT_EQ(entry.text, "K7PM3XQD");
  EXPECT_TRUE(entry.last.changed);
  EXPECT_TRUE(entry.record.find("Pairing code"));
}

// An active ImGui text field edits a buffer of its own, so emptying the caller's string has to
// reach that buffer too. If it did not, the old "42" could be written back and leave no room for
// the new "1".
TEST(KitCodeInput, TextEmptiedByTheCallerWhileFocusedStaysEmptyAndTakesNewTyping) {
  Toolkit kit;
  Entry entry;
  entry.n = 2;
  entry.frame(kit);
  entry.frame(kit);
  Feed feed;
  feed.typed = "42";
  entry.frame(kit, feed);
  ASSERT_EQ(entry.text, "42");
  entry.text.clear();  // a wrong number
  entry.frame(kit);
  entry.frame(kit);
  EXPECT_EQ(entry.text, "");
  EXPECT_TRUE(entry.last.focused);
  feed.typed = "1";
  entry.frame(kit, feed);
  EXPECT_EQ(entry.text, "1");
}

// The two empty steps get the keyboard first. The "x" must be dropped before it takes a box: a row
// that allowed letters would hold "4X" and have no room for the "2".
TEST(KitCodeInput, DigitsOnlyRowDropsLettersAsTheyAreTyped) {
  Toolkit kit;
  std::string digits;
  CodeEntryFrames frames{kit, digits};
  frames.step("");
  frames.step("");
  frames.step("4");
  frames.step("x");
  frames.step("2");
  EXPECT_EQ(digits, "42");
}

// A group gap replaces the ordinary one after every fourth box that has another after it, so four
// boxes have none, five and eight have one and twelve have two. The boxes share what the gaps
// leave, up to 76 points: eight in 470 get (470 - 42 - 20) / 8 = 51, while two would get 231.5 and
// stop at 76.
TEST(KitCodeRow, GapsAndBoxWidthsForTheRowsInUseAndNarrowOrWideWindows) {
  struct Case {
    int n;
    float available;
    float gap, group_gap;
    int group_gaps;
    float box;
  };
  for (const Case& c : {
           Case{2, 470, 7, 20, 0, 76},                        // the check number: one gap
           Case{8, 470, 7, 20, 1, (470 - 6 * 7 - 20) / 8.f},  // narrower than 76
           Case{8, 1200, 7, 20, 1, 76},                       // wide: stops at 76, centred
           Case{12, 470, 4, 13, 2, (470 - 9 * 4 - 2 * 13) / 12.f},
           Case{4, 470, 7, 20, 0, 76},
           // The group gap after the fourth box is painted, so it is counted.
           Case{5, 300, 7, 20, 1, (300 - 3 * 7 - 20) / 5.f},
       }) {
    SCOPED_TRACE(testing::Message() << c.n << " boxes in " << c.available);
    const draw::CodeRow row = draw::code_row(c.n, c.available);
    EXPECT_FLOAT_EQ(row.gap, c.gap);
    EXPECT_FLOAT_EQ(row.group_gap, c.group_gap);
    EXPECT_EQ(row.group_gaps, c.group_gaps);
    EXPECT_FLOAT_EQ(row.box, c.box);
    EXPECT_FLOAT_EQ(row.height, 1.28f * c.box);
  }
}

TEST(KitCodeRow, PaintedBoxesAreCentredAndSpacedAsMeasured) {
  for (int n : {2, 5, 8, 12}) {
    SCOPED_TRACE(n);
    Toolkit kit(std::nullopt, false, ImVec2(1200, 400));
    Entry entry;
    entry.n = n;
    entry.focus = false;
    entry.frame(kit);
    const auto& boxes = entry.last.boxes;
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(n));
    // The row can use the window's width less its padding on both sides; code_row must be given
    // the same width for its measurements to match the painted boxes.
    const float available = 1200 - 2 * ImGui::GetStyle().WindowPadding.x;
    const draw::CodeRow row = draw::code_row(n, available);
    EXPECT_NEAR(boxes.back().right - boxes.front().left, row.used, 1e-3);
    EXPECT_NEAR((boxes.front().left + boxes.back().right) / 2, 600, 1e-3);
    for (int i = 1; i < n; ++i) {
      const float gap = boxes[i].left - boxes[i - 1].right;
      // The gap is the one to the left of box i, so the wide ones come before boxes 4 and 8.
      EXPECT_FLOAT_EQ(gap, i % 4 == 0 ? row.group_gap : row.gap) << i;
    }
  }
}

}  // namespace
}  // namespace qm
