/*
 * Checks the words the desk shows and the small decisions behind them, as functions of plain
 * values. The memory banner works as a loop: a strain and the current choice give the banner, a
 * click gives a new choice, and the caller must carry that choice into the next call. The other
 * tests cover names stripped of unwanted characters, which display or partner comes next, and
 * which one message wins the bottom line.
 */
#include "viewer/desk_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;

TEST(DeskText, ProgramSizesInMegabytesThenWholeGigabytesHalfToEven) {
  struct Case {
    std::uint64_t megabytes;
    const char* shown;
  };
  // Gigabytes begin at 1000 MB but are counted in 1024s, so 1000 rounds up to 1. Exact halves go
  // to the even number: 2560 is 2.5 and shows 2, while 3584 is 3.5 and shows 4.
  for (const Case& c :
       {Case{0, "0 MB"}, Case{999, "999 MB"}, Case{1000, "1 GB"}, Case{1536, "2 GB"},
        Case{2560, "2 GB"}, Case{3584, "4 GB"}, Case{18657, "18 GB"}}) {
    EXPECT_EQ(program_size(c.megabytes), c.shown) << c.megabytes;
  }
}

TEST(DeskText, ShownTextLosesControlAndReorderingCharacters) {
  EXPECT_EQ(shown_text("invoice\u202Efdp.exe"), "invoicefdp.exe");
  EXPECT_EQ(shown_text("a\nb\x07\u2066c\u2069\u200F"), "abc");
  EXPECT_EQ(shown_text("Zo\u00eb \U0001F600"), "Zo\u00eb \U0001F600");
  // A byte that isn't valid UTF-8 is replaced, not dropped, so the damage stays visible in the
  // name.
  EXPECT_EQ(shown_text("bad\xff!"), "bad\uFFFD!");
  EXPECT_EQ(shown_text("\xc2\x85next line"), "next line");  // a C1 control
}

TEST(DeskText, MemoryBannerAsksBeforeStoppingAndStaysDismissedUntilTheStrainChanges) {
  const Strain chrome{7, "Chrome", 18657, true, std::nullopt};
  StrainChoice choice = StrainUndecided{};
  auto banner = memory_banner(chrome, choice, "Studio", "Chrome");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->text, "Studio is almost out of memory. Chrome is using 18 GB.");
  EXPECT_EQ(banner->first_button, "Dismiss");
  EXPECT_EQ(banner->stop_button, "Stop Chrome");

  // Stop once: asked again.
  auto click = after_stop_button(chrome, choice);
  // The first click yields only a new choice. `stop` stays empty, so there is nothing to send yet.
  EXPECT_FALSE(click.stop);
  choice = click.choice;
  banner = memory_banner(chrome, choice, "Studio", "Chrome");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->text, "Stop Chrome now? Anything unsaved in it is lost.");
  EXPECT_EQ(banner->first_button, "Keep it");

  // Keep it: hidden for this strain, shown again for another.
  choice = after_first_button(chrome);
  // The dismissal belongs to strain 7, so strain 8 brings the banner back even with the same
  // program and size.
  EXPECT_FALSE(memory_banner(chrome, choice, "Studio", "Chrome"));
  Strain other = chrome;
  other.id = 8;
  EXPECT_TRUE(memory_banner(other, choice, "Studio", "Chrome"));

  // Stop twice: one stop, and hidden.
  choice = after_stop_button(other, StrainUndecided{}).choice;
  click = after_stop_button(other, choice);
  // `stop` carries the strain's id, which tells the caller which one to act on.
  EXPECT_EQ(click.stop, 8u);
  EXPECT_FALSE(memory_banner(other, click.choice, "Studio", "Chrome"));

  // A problem text shows in place of the warning; a new problem for the same strain shows.
  Strain failed{9, "Render", 500, false, "Render could not be\u202E stopped"};
  banner = memory_banner(failed, StrainUndecided{}, "Studio", "Render");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->text, "Render could not be stopped");
  EXPECT_FALSE(banner->stop_button);
  choice = after_first_button(failed);
  EXPECT_FALSE(memory_banner(failed, choice, "Studio", "Render"));
  // The id is still 9, so the dismissal must remember the problem text as well, or this second
  // message would never appear.
  failed.problem = "Still straining";
  EXPECT_TRUE(memory_banner(failed, choice, "Studio", "Render"));
  EXPECT_FALSE(memory_banner(std::nullopt, StrainUndecided{}, "Studio", "Render"));
}

TEST(DeskText, NextDisplayWrapsAndPartnerPrefersAConnectedComputer) {
  const std::vector<Display> displays = {{1, "Main"}, {2, "Left"}, {3, "TV"}};
  // With no display chosen, the first counts as current, so the next is 2. An unknown id such as 9
  // is treated the same way, and a single display has no next.
  EXPECT_EQ(next_display(displays, std::nullopt)->id, 2u);
  EXPECT_EQ(next_display(displays, 3)->id, 1u);
  EXPECT_EQ(next_display(displays, 9)->id, 2u);
  EXPECT_FALSE(next_display({{1, "Main"}}, std::nullopt));

  // A, B, C with B focused: the candidates are C then A.
  const std::vector<std::size_t> after_b = {2, 0};
  // The first candidate is the fallback when none is connected; otherwise the first connected one
  // wins, even from further down the list.
  EXPECT_EQ(side_by_side_partner(after_b, [](std::size_t) { return false; }), 2u);
  EXPECT_EQ(side_by_side_partner(after_b, [](std::size_t i) { return i == 0; }), 0u);
  EXPECT_FALSE(side_by_side_partner({}, [](std::size_t) { return true; }));
}

TEST(DeskText, HintsAndLines) {
  EXPECT_EQ(back_to_desk_tooltip(), "Ctrl+Alt+0");
  EXPECT_EQ(shortcut_hint(true, 1, false), "Ctrl+Alt+0 back to your desk,  Ctrl+Alt+F full screen");
  EXPECT_EQ(shortcut_hint(false, 3, false),
            "View only.  Ctrl+Alt+0 back to your desk,  Ctrl+Alt+F full screen,  Ctrl+Alt+S two "
            "side by side");
  // Once two are side by side, the hint to do so is dropped, leaving the same text as with one
  // computer.
  EXPECT_EQ(shortcut_hint(true, 2, true), shortcut_hint(true, 1, false));
  EXPECT_EQ(drop_text(true, "Studio"), "Drop to send to Studio");
  EXPECT_EQ(drop_text(false, "Studio"), "Studio doesn't accept files");
  EXPECT_EQ(transfer_line(true, "report.pdf", 50, 200), "Sending report.pdf  25%");
  // An empty file has 0 of 0 bytes and counts as complete, which avoids dividing by zero.
  EXPECT_EQ(transfer_line(false, "empty.txt", 0, 0), "Getting empty.txt  100%");
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // Multiplying these bytes by 100 would overflow 64 bits. The maximum is odd, so half of it
  // rounded down is just under 50% and is cut to 49.
  EXPECT_EQ(transfer_line(false, "huge", most / 2, most), "Getting huge  49%");
}

TEST(DeskText, BottomLineTransferThenFreshHintThenShortcutHint) {
  const auto now = Clock::now();
  // A hint lasts three seconds, so the fresh one ends at now + 2s and the stale one is over
  // exactly now.
  const Hint fresh{"Left", now - 1s}, stale{"Left", now - 3s};
  const auto until = now + 2s;
  // A transfer outranks both hints and has no end time of its own.
  EXPECT_EQ(bottom_line("Sending a  5%", fresh, until, false, "keys", now),
            (BottomLine{"Sending a  5%", std::nullopt}));
  EXPECT_EQ(bottom_line(std::nullopt, fresh, until, false, "keys", now),
            (BottomLine{"Left", now + 2s}));
  EXPECT_EQ(bottom_line(std::nullopt, stale, until, false, "keys", now),
            (BottomLine{"keys", until}));
  EXPECT_FALSE(bottom_line(std::nullopt, stale, until, true, "keys", now));
  // An end time equal to `now` has already passed, so no line is left to show.
  EXPECT_FALSE(bottom_line(std::nullopt, std::nullopt, now, false, "keys", now));
}

}  // namespace
}  // namespace qm::viewer
