// The computers page's captions, descriptions, layout choice and rotation, and the names
// other computers choose, as tables.
#include <gtest/gtest.h>

#include "viewer/pages/captions.hpp"
#include "viewer/pages/desk_layout.hpp"
#include "viewer/pages/names.hpp"

namespace qm::viewer {
namespace {

using connection::Status;

// Rows pair flags that compete, so the table fixes which one wins. While connecting, the flags
// change nothing. Once connected, a stall comes before a problem, a live picture hides the problem
// (no caption at all), and only without a picture does the problem or "Starting…" show. When not
// connected, waking decides the caption, and an old picture makes no difference.
TEST(PageStatusText, CaptionForEachStatusAndCondition) {
  const std::optional<std::string> none;
  const std::optional<std::string> problem = "Screen Recording is off";
  struct Case {
    Status status;
    std::optional<std::string> problem;
    bool picture, waking, stalled;
    std::optional<Caption> caption;
  };
  const Caption starting{"Starting…", ""};
  for (const Case& c : {
           Case{Status::Connecting, none, false, false, false, Caption{"Connecting…", ""}},
           Case{Status::Connecting, none, true, true, true, Caption{"Connecting…", ""}},
           Case{Status::Connected, problem, true, false, true,
                Caption{"It stopped responding",
                        "Waiting for it. It may be too busy, or have run out of memory."}},
           Case{Status::Connected, problem, true, false, false, std::nullopt},
           Case{Status::Connected, problem, false, false, false,
                Caption{"Waiting for permission", "Screen Recording is off"}},
           Case{Status::Connected, none, false, true, false, starting},
           Case{Status::NotConnected, none, true, true, false,
                Caption{"Waking it up",
                        "This can take half a minute. If its lid is closed, open it."}},
           Case{Status::NotConnected, none, true, false, true,
                Caption{"Not connected",
                        "It will reconnect by itself when it's awake and sharing."}},
           Case{Status::NeedsPairing, none, true, false, false,
                Caption{"Needs pairing again", "That computer no longer recognises this one."}},
           Case{Status::UpdateNeeded, none, false, false, false,
                Caption{"Update needed", "Install the same Quillmere version on both computers."}},
       }) {
    // The rows have no names, so a failure is identified by the status as a number and the three
    // flags.
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.status) << " picture " << c.picture
                                    << " waking " << c.waking << " stalled " << c.stalled);
    EXPECT_EQ(status_text(c.status, c.problem, c.picture, c.waking, c.stalled), c.caption);
  }
}

// Pins the order of the tests in card_description: not being connected comes first, then strain,
// view only, the relay, and last the bare system name. The first row is strained and relayed and
// still reads "Mac, away". A system without a known name, such as "haiku", is shown as given.
TEST(PageDescription, FirstMatchingLineWins) {
  AgentState view_only;
  AgentState controlled;
  controlled.control_allowed = true;
  AgentState strained = controlled;
  strained.strain = Strain{7, "Browser", 900};
  AgentState strained_view_only = strained;
  strained_view_only.control_allowed = false;
  struct Case {
    Status status;
    // Null stands for a computer whose state hasn't arrived. The others point at the locals above,
    // which outlive the loop.
    const AgentState* state;
    bool relayed;
    std::string os;
    std::string line;
  };
  for (const Case& c : {
           Case{Status::NotConnected, &strained, true, "macos", "Mac, away"},
           Case{Status::Connecting, nullptr, false, "windows", "Windows, away"},
           Case{Status::NeedsPairing, &controlled, false, "haiku", "haiku, away"},
           Case{Status::Connected, &strained_view_only, true, "linux", "Almost out of memory"},
           Case{Status::Connected, &view_only, true, "linux", "Linux, view only"},
           Case{Status::Connected, &controlled, true, "macos", "Mac, on another network"},
           Case{Status::Connected, &controlled, false, "windows", "Windows"},
           Case{Status::Connected, nullptr, false, "", ""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(card_description(c.status, c.state, c.relayed, c.os), c.line);
  }
}

TEST(PageColumns, ChoiceForWideNarrowAndTiedAreas) {
  struct Case {
    const char* name;
    std::size_t count;
    draw::Rect area;
    float bottom;
    int columns;
  };
  for (const Case& c : {
           Case{"three in a wide window", 3, {0, 0, 1600, 0}, 700, 3},
           Case{"three in a narrow tall window", 3, {0, 0, 420, 0}, 1400, 1},
           Case{"nothing at all lays out one card", 0, {0, 0, 1000, 0}, 600, 1},
           Case{"one", 1, {0, 0, 1000, 0}, 600, 1},
       }) {
    SCOPED_TRACE(c.name);
    const Columns got = desk_columns(c.count, c.area, c.bottom);
    // No computers still lay out one card, so the row sum below must count at least one.
    EXPECT_EQ(got.columns, c.columns);
    // The chosen cards fit the height their rows leave.
    const std::size_t n = std::max<std::size_t>(c.count, 1);
    // Whole-number division rounds up: three cards in one column give (3 + 1 - 1) / 1 = 3 rows, in
    // three columns (3 + 3 - 1) / 3 = 1.
    const float rows = static_cast<float>((n + got.columns - 1) / got.columns);
    // Height left for each row once the 92 points between rows are taken off. For the narrow
    // window that is (1400 + 10 - 0 - 92 · 2) / 3, about 408.7.
    const float room = (c.bottom + 10 - c.area.top - 92 * (rows - 1)) / rows;
    // Cards of 80 points or less are excused from the height check.
    if (got.card_width > 80) {
      EXPECT_LE(card_height(got.card_width) + 8, room);
    }
    EXPECT_LE(got.card_width, 580);
  }
  // Four cards in an area wide enough for 580-point cards in two or three columns, both of
  // two rows: equal scores (580 · 0.8, above four 456-point cards in one row), and the
  // larger column count wins.
  const Columns tied = desk_columns(4, {0, 0, 2100, 0}, 900);
  // Two columns give (4 + 1) / 2 = 2 rows and three give (4 + 2) / 3 = 2, so each row has the same
  // (900 + 10 - 92) / 2 = 409 points. Their score of 464 beats 456.
  EXPECT_EQ(tied, (Columns{3, 580}));
}

TEST(PageColumns, RowsStandOnTheBottomAndAreCentred) {
  const draw::Rect area{100, 0, 1100, 0};
  const Columns layout{2, 300};
  const CardPlace first = card_place(0, 3, layout, area, 800);
  const CardPlace second = card_place(1, 3, layout, area, 800);
  const CardPlace last = card_place(2, 3, layout, area, 800);
  // The lowest row stands 10 below the given bottom, the same 10 that the room sum in the test
  // above adds.
  EXPECT_FLOAT_EQ(last.line, 810);
  EXPECT_TRUE(last.lowest_row);
  EXPECT_FLOAT_EQ(last.centre_x, 600);  // alone in its row, on the area's centre
  EXPECT_FLOAT_EQ(first.line, 810 - row_pitch(300));
  EXPECT_FALSE(first.lowest_row);
  // Columns are an equal share of the area apart, but no more than 1.34 card widths: min(500, 402)
  // = 402 here, which puts the centres at 399 and 801.
  EXPECT_FLOAT_EQ(second.centre_x - first.centre_x, std::min(1000 / 2.f, 1.34f * 300));
  EXPECT_FLOAT_EQ((first.centre_x + second.centre_x) / 2, 600);
}

// The focused computer is left out of its own rotation, so none or one gives an empty list. With
// four and the focus on 2, the order is 3, then 0 and 1 after wrapping.
TEST(PageRotation, ComputersAfterTheFocusedOneWrappingAround) {
  using List = std::vector<std::size_t>;
  struct Case {
    std::size_t focused, count;
    List order;
  };
  for (const Case& c : {Case{0, 0, {}}, Case{0, 1, {}}, Case{0, 3, {1, 2}}, Case{2, 4, {3, 0, 1}},
                        Case{1, 2, {0}}}) {
    EXPECT_EQ(rotation_order(c.focused, c.count), c.order) << c.focused << " of " << c.count;
  }
}

// Removed characters leave no space behind, while accented letters stay and a byte that isn't
// UTF-8 becomes U+FFFD. That row's literal is in two pieces because the hex escape would otherwise
// take the "b" of "byte" as another digit.
TEST(PageNames, HiddenAndDirectionCharactersAndLineBreaksAreRemoved) {
  struct Case {
    std::string given, shown;
  };
  for (const Case& c : {
           Case{"Studio\u202Egnp.exe", "Studiognp.exe"},
           Case{"Ivo's\nMacBook", "Ivo'sMacBook"},
           Case{"Office\r\tPC\u200B", "OfficePC"},
           Case{"Zoë's Café", "Zoë's Café"},
           Case{"bad\xff"
                "byte",
                "bad\uFFFDbyte"},
           Case{"", ""},
       }) {
    EXPECT_EQ(visible_name(c.given), c.shown) << c.given;
  }
}

}  // namespace
}  // namespace qm::viewer
