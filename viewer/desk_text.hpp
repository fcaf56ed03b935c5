#pragma once

// What the desk says and the small choices behind it: the memory banner and what its
// buttons do, the next display, the partner for side by side, and the line at the bottom.
// Names given here are already shortened for showing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/agent_state.hpp"

namespace qm::viewer {

using Clock = std::chrono::steady_clock;

// A text from another computer as it may be shown: without control characters and without
// the marks that reorder text (a name could otherwise disguise itself or what follows it).
std::string shown_text(std::string_view text);

// "999 MB" up to 999 megabytes, else whole gigabytes, an exact half going to the even
// neighbour ("2 GB" for both 1536 and 2560).
std::string program_size(std::uint64_t megabytes);

// What the user did about a computer's current memory warning.
struct StrainUndecided {
  friend bool operator==(const StrainUndecided&, const StrainUndecided&) = default;
};
struct StrainConfirming {
  std::uint64_t id = 0;  // the stop of this strain waits for a second click
  friend bool operator==(const StrainConfirming&, const StrainConfirming&) = default;
};
struct StrainDismissed {
  std::uint64_t id = 0;
  std::optional<std::string> problem;
  friend bool operator==(const StrainDismissed&, const StrainDismissed&) = default;
};
using StrainChoice = std::variant<StrainUndecided, StrainConfirming, StrainDismissed>;

// The banner's contents, or nothing when it is not shown: a strain not dismissed for the
// same id and problem text.
struct Banner {
  std::string text;
  std::string first_button;                // "Keep it" while confirming, else "Dismiss"
  std::optional<std::string> stop_button;  // "Stop {}" when the program can be stopped
};
std::optional<Banner> memory_banner(const std::optional<Strain>& strain, const StrainChoice& choice,
                                    std::string_view computer_name, std::string_view program_name);
// The first button: hidden until the strain changes.
StrainChoice after_first_button(const Strain& strain);
// The stop button: the first click asks again, the second stops the program (the id to
// send) and hides the banner.
struct StopClick {
  StrainChoice choice;
  std::optional<std::uint64_t> stop;
};
StopClick after_stop_button(const Strain& strain, const StrainChoice& choice);

// The display after `current` in the list, wrapping round (from the first when `current` is
// none or not listed); nothing with fewer than two displays.
std::optional<Display> next_display(const std::vector<Display>& displays,
                                    std::optional<std::uint32_t> current);

// The computer to show beside the focused one: the first of `rotation` (the others, in
// rotation order after the focused one) that is connected, else the first of them.
std::optional<std::size_t> side_by_side_partner(const std::vector<std::size_t>& rotation,
                                                const std::function<bool(std::size_t)>& connected);

// The desk's texts.
std::string back_to_desk_tooltip();
std::string shortcut_hint(bool control_allowed, std::size_t computers, bool split_shown);
std::string drop_text(bool can_share_files, std::string_view computer_name);
std::string transfer_line(bool sending, std::string_view file_name, std::uint64_t done,
                          std::uint64_t size);

// The line at the bottom of the desk: a transfer in progress, else a hint younger than
// three seconds, else the shortcut hint while it lasts (not over a problem); with the time
// the line next changes by itself.
inline constexpr std::chrono::seconds kHintTime{3};
struct BottomLine {
  std::string text;
  std::optional<Clock::time_point> redraw_at;
  friend bool operator==(const BottomLine&, const BottomLine&) = default;
};
struct Hint {
  std::string text;
  Clock::time_point set_at;
};
std::optional<BottomLine> bottom_line(const std::optional<std::string>& transfer,
                                      const std::optional<Hint>& hint,
                                      std::optional<Clock::time_point> focus_hint_until,
                                      bool has_problem, std::string_view shortcut_hint,
                                      Clock::time_point now);

}  // namespace qm::viewer
