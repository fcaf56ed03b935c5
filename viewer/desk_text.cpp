/*
 * Turns the desk's state into its words and small decisions, storing nothing itself. The caller
 * keeps the StrainChoice: a click passes through after_first_button or after_stop_button, and
 * memory_banner reads the resulting choice to hide the banner, ask for confirmation or show the
 * warning. Problem text is filtered by shown_text inside memory_banner, while computer and program
 * names are inserted as given.
 */
#include "viewer/desk_text.hpp"

#include <cmath>

#include "protocol/json/utf8.hpp"
#include "viewer/keys.hpp"

namespace qm::viewer {

namespace {

// Expects a positive length from sequence_length and checks nothing itself, neither the bounds nor
// the form of the bytes.
char32_t decode(std::string_view text, std::size_t pos, int length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (length == 1) return byte(0);
  // The mask strips the length marker from the first byte. For the two bytes C3 A9 it is 0x1f,
  // leaving 3; shifting by six and adding 0x29 gives U+00E9.
  char32_t c = byte(0) & (0xff >> (length + 1));
  for (int i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3f);
  return c;
}

bool hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) ||       // control characters
         c == 0x061c || c == 0x200e || c == 0x200f ||  // direction marks
         (c >= 0x202a && c <= 0x202e) ||               // embeddings and overrides
         (c >= 0x2066 && c <= 0x2069);                 // isolates
}

bool confirming(const StrainChoice& choice, std::uint64_t id) {
  const auto* c = std::get_if<StrainConfirming>(&choice);
  return c && c->id == id;
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const int length = json::utf8::sequence_length(text, pos);
    if (length < 0) {
      // A negative length marks malformed bytes and its magnitude says how many to skip; together
      // they become a single U+FFFD.
      out += "\xEF\xBF\xBD";
      pos += static_cast<std::size_t>(-length);
      continue;
    }
    if (!hidden(decode(text, pos, length))) out.append(text.substr(pos, length));
    pos += static_cast<std::size_t>(length);
  }
  return out;
}

// The switch at 1000 never yields "0 GB": 1000 / 1024 is about 0.98 and rounds to 1.
std::string program_size(std::uint64_t megabytes) {
  if (megabytes <= 999) return std::to_string(megabytes) + " MB";
  // nearbyint rounds in the default mode: to nearest, an exact half to even.
  const double gigabytes = std::nearbyint(static_cast<double>(megabytes) * (1.0 / 1024));
  return std::to_string(static_cast<std::uint64_t>(gigabytes)) + " GB";
}

std::optional<Banner> memory_banner(const std::optional<Strain>& strain, const StrainChoice& choice,
                                    std::string_view computer_name, std::string_view program_name) {
  if (!strain) return std::nullopt;
  if (const auto* d = std::get_if<StrainDismissed>(&choice)) {
    // Both id and problem must match, so a new problem on a dismissed strain brings the banner
    // back.
    if (d->id == strain->id && d->problem == strain->problem) return std::nullopt;
  }
  Banner banner;
  // Confirmation counts only for this strain's id, so a first click on an earlier strain cannot
  // carry over. While asking, the question takes precedence over a problem text.
  const bool asking = confirming(choice, strain->id);
  if (asking) {
    banner.text = "Stop " + std::string(program_name) + " now? Anything unsaved in it is lost.";
  } else if (strain->problem) {
    banner.text = shown_text(*strain->problem);
  } else {
    banner.text = std::string(computer_name) + " is almost out of memory. " +
                  std::string(program_name) + " is using " + program_size(strain->megabytes) + ".";
  }
  banner.first_button = asking ? "Keep it" : "Dismiss";
  if (strain->can_stop) banner.stop_button = "Stop " + std::string(program_name);
  return banner;
}

StrainChoice after_first_button(const Strain& strain) {
  return StrainDismissed{strain.id, strain.problem};
}

StopClick after_stop_button(const Strain& strain, const StrainChoice& choice) {
  // The dismissal records no problem, so the banner stays hidden only while the strain reports
  // none; a problem text on the same strain does not match and shows the banner.
  if (confirming(choice, strain.id)) return {StrainDismissed{strain.id, std::nullopt}, strain.id};
  return {StrainConfirming{strain.id}, std::nullopt};
}

std::optional<Display> next_display(const std::vector<Display>& displays,
                                    std::optional<std::uint32_t> current) {
  if (displays.size() < 2) return std::nullopt;
  // Without a match the search leaves index 0, so the second display is chosen. From the last of
  // three, (2 + 1) % 3 leads back to the first.
  std::size_t at = 0;
  for (std::size_t i = 0; current && i < displays.size(); ++i) {
    if (displays[i].id == *current) {
      at = i;
      break;
    }
  }
  return displays[(at + 1) % displays.size()];
}

std::optional<std::size_t> side_by_side_partner(const std::vector<std::size_t>& rotation,
                                                const std::function<bool(std::size_t)>& connected) {
  for (std::size_t candidate : rotation) {
    if (connected(candidate)) return candidate;
  }
  if (rotation.empty()) return std::nullopt;
  return rotation.front();
}

std::string back_to_desk_tooltip() {
  return std::string(kShortcutLabel) + "+0";
}

std::string shortcut_hint(bool control_allowed, std::size_t computers, bool split_shown) {
  const std::string label(kShortcutLabel);
  std::string hint = control_allowed ? "" : "View only.  ";
  hint += label + "+0 back to your desk,  " + label + "+F full screen";
  if (computers >= 2 && !split_shown) hint += ",  " + label + "+S two side by side";
  return hint;
}

std::string drop_text(bool can_share_files, std::string_view computer_name) {
  return can_share_files ? "Drop to send to " + std::string(computer_name)
                         : std::string(computer_name) + " doesn't accept files";
}

std::string transfer_line(bool sending, std::string_view file_name, std::uint64_t done,
                          std::uint64_t size) {
  // In 128 bits: a peer's byte counts times 100 must not wrap round.
  const auto percent = size == 0 ? 100 : static_cast<unsigned __int128>(done) * 100 / size;
  return std::string(sending ? "Sending " : "Getting ") + std::string(file_name) + "  " +
         std::to_string(static_cast<std::uint64_t>(percent)) + "%";
}

std::optional<BottomLine> bottom_line(const std::optional<std::string>& transfer,
                                      const std::optional<Hint>& hint,
                                      std::optional<Clock::time_point> focus_hint_until,
                                      bool has_problem, std::string_view shortcut_hint,
                                      Clock::time_point now) {
  // A transfer line has no redraw time because the clock alone does not end it.
  if (transfer) return BottomLine{*transfer, std::nullopt};
  // The comparison is strict, so a redraw exactly at redraw_at already finds the hint expired and
  // moves on to the next choice. The focus hint below works the same way.
  if (hint && now - hint->set_at < kHintTime) {
    return BottomLine{hint->text, hint->set_at + kHintTime};
  }
  if (focus_hint_until && now < *focus_hint_until && !has_problem) {
    return BottomLine{std::string(shortcut_hint), *focus_hint_until};
  }
  return std::nullopt;
}

}  // namespace qm::viewer
