#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/knock.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::agent {
class Agent;
}

namespace qm::viewer {

using KnockTime = std::chrono::steady_clock::time_point;

// A knock is answered only this long after it first showed, so that a click or key meant
// for something else cannot answer a knock that just popped up.
inline constexpr std::chrono::milliseconds kKnockGate{1200};

// What the window keeps of the knock on screen between frames.
struct KnockState {
  struct Seen {
    std::uint64_t id = 0;
    KnockTime at{};
  };
  std::optional<Seen> seen;  // the knock shown and when it first appeared
  std::string digits;        // what the owner typed: ASCII digits only
  bool wrong = false;        // the last number tried was wrong

  // Follows what the agent reports this frame: a knock not seen before starts over (its
  // time is now, nothing typed, no wrong number); no knock forgets the last one.
  void follow(const std::optional<agent::KnockShown>& knock, KnockTime now);
  // The knock with this identifier has shown for longer than the gate.
  bool ready(std::uint64_t id, KnockTime now) const;
};

// One answer button of the dialog, top to bottom.
struct KnockButton {
  std::string label;
  agent::KnockAnswer answer;
  bool action;  // the filled action button, else a plain one
};
std::vector<KnockButton> knock_buttons(bool guest, bool control_allowed);

// Letting someone in needs the two digits of the number; turning them away needs none.
// Nothing is enabled before the knock is ready.
bool knock_button_enabled(agent::KnockAnswer answer, bool ready, std::string_view digits);

// The dialog's content for the knock, 430 points wide: its title (with `shown_name`, the
// newcomer's name as it is to be shown, shortened by the caller), the explanation, the two
// boxes for the number and the answers. An answer goes to the agent with the digits; a
// wrong number empties the boxes and says so.
void guest_approval(draw::Ui& ui, const agent::KnockShown& knock, std::string_view shown_name,
                    KnockState& state, agent::Agent& agent, KnockTime now);

// The knock as a modal card over the whole window, a fresh one for every knock, which
// neither Escape nor a click beside it closes: it goes when the agent stops reporting it.
void knock_dialog(draw::Ui& ui, const agent::KnockShown& knock, std::string_view shown_name,
                  KnockState& state, agent::Agent& agent, KnockTime now);

}  // namespace qm::viewer
