// Wrapped and centred text, the section card and the captions pages put over screens.
#include <gtest/gtest.h>
#include <imgui.h>

#include "tests/viewer/toolkit.hpp"
#include "viewer/draw/captions.hpp"
#include "viewer/draw/section.hpp"
#include "viewer/draw/text.hpp"

namespace qm {
namespace {

using look::Family;
using test::Feed;
using test::Toolkit;

// Puts the lines into one string with "|" between them, so a single comparison covers both the
// text and the places where it breaks.
std::string joined(const draw::WrappedText& text) {
  std::string out;
  for (const auto& line : text.lines) out += (out.empty() ? "" : "|") + line.text;
  return out;
}

TEST(KitWrap, BreaksAtSpacesLineBreaksAndInsideWordsTooWideForALine) {
  Toolkit kit;
  // Measures with the same face and size as the wrap calls below. The case widths come from these
  // measurements, so the expected breaks do not depend on fixed pixel numbers.
  const auto width_of = [&](std::string_view text) {
    return draw::lay_out(kit.fonts, Family::Proportional, 15, 0, text, draw::kInk).width;
  };
  // The spare point keeps the two words from being split by a rounding difference when they just
  // fit.
  const float two_words = width_of("Open Quillmere") + 1;
  struct Case {
    std::string text;
    float width;
    std::string lines;
  };
  // A width of 0 turns wrapping off, but a line break in the text still starts a new line. Runs of
  // spaces become one. A word too wide for a line is cut where it stops fitting: twelve letters at
  // a width for five give 5, 5 and 2.
  for (const Case& c : {
           Case{"Open Quillmere on your laptop", two_words, "Open Quillmere|on your laptop"},
           Case{"Open  Quillmere", two_words, "Open Quillmere"},
           Case{"Open\nQuillmere", 0, "Open|Quillmere"},
           Case{"Open Quillmere on your laptop", 0, "Open Quillmere on your laptop"},
           Case{"", 100, ""},
           Case{"HHHHHHHHHHHH", width_of("HHHHH") + 1, "HHHHH|HHHHH|HH"},
       }) {
    SCOPED_TRACE(c.text);
    const auto wrapped =
        draw::wrap(kit.fonts, Family::Proportional, 15, 0, c.text, draw::kInk, c.width);
    EXPECT_EQ(joined(wrapped), c.lines);
    EXPECT_FLOAT_EQ(wrapped.height, 15.f * static_cast<float>(wrapped.lines.size()));
    for (const auto& line : wrapped.lines) {
      // Without a width there is no limit to compare with, and a check against 0 would fail for
      // any visible line.
      if (c.width > 0) {
        EXPECT_LE(line.width, c.width) << line.text;
      }
    }
  }
  // A character wider than the whole width still goes on a line of its own.
  EXPECT_EQ(joined(draw::wrap(kit.fonts, Family::Proportional, 15, 0, "WW", draw::kInk, 1)), "W|W");
}

// Wraps one sentence in two ways: muted_text takes its width from the child window, and
// centred_label draws lines that were already wrapped to 200 points.
TEST(KitWrap, LabelsWrapToTheWidthLeftAndCentredLinesShareOneCentre) {
  Toolkit kit;
  const std::string sentence =
      "Type the number its screen shows. If you aren't looking at that number, someone else "
      "is trying to get in, so don't let it in.";
  float child_right = 0;
  const auto record = kit.frame(Feed{}, [&](draw::Ui& ui) {
    ImGui::BeginChild("narrow", ImVec2(300, 400));
    // The child's position can only be read here, while it is the current window; the check on the
    // label's right edge comes after the frame.
    child_right = ImGui::GetWindowPos().x + 300;
    draw::muted_text(ui, sentence);
    ImGui::EndChild();
    const auto laid =
        draw::wrap(ui.fonts, Family::Proportional, 14.5f, 0, sentence, draw::kMuted, 200);
    draw::centred_label(ui, laid, 500, 100);
    // A failed ASSERT leaves only this lambda, not the test, so the checks after the frame would
    // still run.
    ASSERT_GT(laid.lines.size(), 2u);
  });
  // Each label is recorded once under its full sentence, not line by line, in drawing order: first
  // the one in the child, then the centred one.
  const auto labels = record.find_all(sentence);
  ASSERT_EQ(labels.size(), 2u);
  // In a 300-point child: several lines, none past its edge.
  EXPECT_GT(labels[0]->height, 2 * 15.f);
  EXPECT_LE(labels[0]->x + labels[0]->width, child_right);
  EXPECT_NEAR(labels[1]->x + labels[1]->width / 2, 500, 0.01);
  EXPECT_LE(labels[1]->width, 200);
}

// The card's height is known only once its content has been laid out, yet its fill must lie behind
// that content. The test therefore checks both the measured rectangle and the order in which fill
// and text are painted.
TEST(KitSection, CardIsPaintedBehindItsContentAndAsTallAsItPlusItsMargins) {
  Toolkit kit;
  draw::Rect card;
  float content_top = 0, content_bottom = 0;
  int card_vertex = -1, text_vertex = -1;
  kit.frame(Feed{}, [&](draw::Ui& ui) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    {
      // The inner block sets how long the section lasts. `card` is read only after the block has
      // ended, when the height of the content is known.
      draw::SectionCard section(ui, &card);
      content_top = ImGui::GetCursorScreenPos().y;
      draw::bold_text(ui, "Sharing");
      draw::muted_text(ui, "Others can see this screen");
      // This is the bottom of the last item drawn, so it must be read before the section ends and
      // anything else becomes the last item.
      content_bottom = ImGui::GetItemRectMax().y;
    }
    EXPECT_FLOAT_EQ(card.top, start.y);
    EXPECT_FLOAT_EQ(card.left, start.x);
    // The cursor goes on below the whole card.
    EXPECT_GE(ImGui::GetCursorScreenPos().y, card.bottom);
    // Find, in the merged list's drawing order (its indices: vertices stay in the order
    // they were written), the first of the card's fill and the first of the text.
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Triangles are painted in index order, so the position `i` in the index buffer tells what
    // lies on top, which a vertex number would not.
    for (int i = 0; i < list->IdxBuffer.Size; ++i) {
      const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[i]];
      const bool inside = v.pos.x > card.left + 10 && v.pos.x < card.right - 10 &&
                          v.pos.y > card.top + 10 && v.pos.y < card.bottom - 10;
      // The card's fill has its vertices on its outline; the window's fill lies further out.
      const bool on_left_edge = v.pos.x > card.left - 0.5f && v.pos.x < card.left + 1.5f &&
                                v.pos.y > card.top && v.pos.y < card.bottom;
      // Both variables keep the first match only, as a position in the index buffer, with -1 for
      // not found. The text is recognised by the muted colour, so it is the second label that
      // counts, not the bold title.
      if (card_vertex < 0 && v.col == draw::kWhite.packed() && on_left_edge) card_vertex = i;
      if (text_vertex < 0 && inside && v.col == draw::kMuted.packed()) text_vertex = i;
    }
  });
  EXPECT_FLOAT_EQ(content_top, card.top + 18);
  EXPECT_FLOAT_EQ(card.bottom, content_bottom + 18);
  EXPECT_FLOAT_EQ(card.width(), 800 - 2 * ImGui::GetStyle().WindowPadding.x);
  ASSERT_GE(card_vertex, 0);
  ASSERT_GE(text_vertex, 0);
  // The smaller position is painted earlier and so ends up behind.
  EXPECT_LT(card_vertex, text_vertex);
}

// card_text returns the rectangle of the title alone. An empty title gives one of zero width and
// leaves out the 1-point gap, so the subtitle moves up to the given top of 100.
TEST(KitCaptions, CardTextWithoutTitleStartsItsSubtitleAtTheTop) {
  Toolkit kit;
  draw::Rect with_title, without;
  const auto record = kit.frame(Feed{}, [&](draw::Ui& ui) {
    with_title = draw::card_text(ui, "Studio", "Mac, away", 200, 100, 240);
    without = draw::card_text(ui, "", "Linux", 600, 100, 240);
  });
  EXPECT_FLOAT_EQ(with_title.top, 100);
  EXPECT_NEAR((with_title.left + with_title.right) / 2, 200, 0.01);
  EXPECT_FLOAT_EQ(record.find("Mac, away")->y, with_title.bottom + 1);
  EXPECT_FLOAT_EQ(record.find("Linux")->y, 100);
  EXPECT_EQ(without.width(), 0);
}

TEST(KitCaptions, OverlayCentresTitleAloneOrTitleAndDetailAsOneBlock) {
  Toolkit kit;
  const draw::Rect screen{100, 100, 500, 350};  // centre at y 225
  draw::Overlay alone, both;
  kit.frame(Feed{}, [&](draw::Ui& ui) {
    alone = draw::status_overlay(ui, screen, "Connecting…", "", 1);
    both = draw::status_overlay(ui, screen, "Not connected",
                                "It will reconnect by itself when it's awake and sharing.", 1);
  });
  EXPECT_FLOAT_EQ(alone.title.height(), 20);
  // The 20-point title is centred on 225, so its top is at 215.
  EXPECT_FLOAT_EQ(alone.title.top, 225 - 10);
  EXPECT_EQ(alone.detail.height(), 0);
  EXPECT_FLOAT_EQ(both.detail.top, both.title.bottom + 6);
  // Equal space above the title and below the detail shows that the two are centred together, with
  // the 6-point gap counted in.
  EXPECT_NEAR(both.title.top - screen.top, screen.bottom - both.detail.bottom, 0.01);
  EXPECT_NEAR((both.detail.left + both.detail.right) / 2, 300, 0.01);
  // The detail is wrapped to the screen's width of 400 less 32 points, so it is never wider than
  // 368.
  EXPECT_LE(both.detail.width(), 400 - 32);
}

TEST(KitCaptions, BannerPillHugsItsTextFortyPointsAboveTheBottom) {
  Toolkit kit;
  const draw::Rect area{0, 0, 800, 600};
  draw::Rect pill;
  const auto record = kit.frame(Feed{}, [&](draw::Ui& ui) {
    pill = draw::banner_pill(ui, area, "Copied to this computer", draw::kWhite);
  });
  const auto* text = record.find("Copied to this computer");
  ASSERT_TRUE(text);
  EXPECT_FLOAT_EQ(pill.width(), text->width + 36);
  EXPECT_FLOAT_EQ(pill.height(), 14.5f + 22);
  // The 40 points are measured to the middle of the pill, not to its lower edge: with a height of
  // 36.5 that edge is at 578.25.
  EXPECT_FLOAT_EQ((pill.top + pill.bottom) / 2, 560);
  EXPECT_FLOAT_EQ((pill.left + pill.right) / 2, 400);
  EXPECT_FLOAT_EQ(text->x, pill.left + 18);
}

}  // namespace
}  // namespace qm
