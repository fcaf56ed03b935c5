/*
 * Turns a frame's input into window commands or a value for the caller, keeping no state of its
 * own: the caller holds KnockSeen between frames.
 */
#include "viewer/window_logic.hpp"

#include "viewer/desk_text.hpp"
#include "viewer/keys.hpp"

namespace qm::viewer {

std::optional<DeskAction> desk_action(const std::vector<window::Event>& events,
                                      std::size_t computers) {
  const auto key = desk_shortcut_key(events);
  // Also guarantees that the [0] below exists.
  if (!key || key->size() != 1) return std::nullopt;
  using Kind = DeskAction::Kind;
  const char c = (*key)[0];
  if (c == '0') return DeskAction{Kind::BackToDesk};
  if (c >= '1' && c <= '9') {
    // Key '3' gives index 2, so with two computers it yields nothing.
    const auto index = static_cast<std::size_t>(c - '1');
    if (index >= computers) return std::nullopt;
    return DeskAction{Kind::Focus, index};
  }
  if (c == 'D') return DeskAction{Kind::NextDisplay};
  if (c == 'F') return DeskAction{Kind::FullScreen};
  if (c == 'S') return DeskAction{Kind::SideBySide};
  return std::nullopt;
}

bool keep_open_while_sharing(const window::Input& input, bool sharing, bool quitting,
                             const window::Handle& window) {
  if (!sharing || quitting || !input.close_requested) return false;
  // Minimising alone would leave the close request standing.
  window.send(window::Command::cancel_close());
  window.send(window::Command::minimise());
  return true;
}

bool come_forward_for_knock(std::optional<KnockSeen>& seen, std::optional<std::uint64_t> knock,
                            std::chrono::steady_clock::time_point now,
                            const window::Handle& window) {
  if (!knock) {
    // After a frame without a knock, the same id counts as new again.
    seen.reset();
    return false;
  }
  // A knock still waiting keeps its first time and doesn't take focus again each frame.
  if (seen && seen->id == *knock) return false;
  seen = KnockSeen{*knock, now};
  window.send(window::Command::restore());
  window.send(window::Command::focus());
  window.send(window::Command::attention());
  return true;
}

std::string arrived_notice(std::string_view sender, const std::filesystem::path& file) {
  // Only the file name goes through shown_text; sender is inserted as given.
  return std::string(sender) + " sent " + shown_text(file.filename().string()) +
         ". It's in Downloads, and ready to paste.";
}

}  // namespace qm::viewer
