/*
 * Asks the user to answer a computer or guest that wants in, and passes the choice with the typed
 * number to the agent. KnockState::follow must have seen the current knock before guest_approval
 * can enable anything, because ready measures the waiting time from there. The buttons come from
 * knock_buttons and are enabled by knock_button_enabled, while the typed digits and the
 * wrong-number flag live in the state from frame to frame.
 */
#include "viewer/pages/knock_dialog.hpp"

#include <imgui.h>

#include "agent/agent.hpp"
#include "viewer/draw/code_input.hpp"
#include "viewer/draw/colour.hpp"
#include "viewer/draw/modal.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"

namespace qm::viewer {

namespace {

constexpr float kWidth = 430;

// True for empty text as well, so the caller checks the length itself.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void KnockState::follow(const std::optional<agent::KnockShown>& knock, KnockTime now) {
  if (!knock) {
    seen.reset();
    return;
  }
  // The same knock keeps its first time and the digits typed so far; a new id restarts the wait
  // and clears both digits and error.
  if (seen && seen->id == knock->id) return;
  seen = Seen{knock->id, now};
  digits.clear();
  wrong = false;
}

// The wait must be strictly longer than kKnockGate, and time gathered for one knock doesn't count
// for another id.
bool KnockState::ready(std::uint64_t id, KnockTime now) const {
  return seen && seen->id == id && now - seen->at > kKnockGate;
}

// The first entry alone is marked as the action button. Control is offered to a guest only when it
// is allowed on this computer.
std::vector<KnockButton> knock_buttons(bool guest, bool control_allowed) {
  using agent::KnockAnswer;
  if (guest) {
    std::vector<KnockButton> buttons{{"Let them watch", KnockAnswer::Watch, true}};
    if (control_allowed) {
      buttons.push_back({"Let them watch and control", KnockAnswer::Control, false});
    }
    buttons.push_back({"Don't let them in", KnockAnswer::Refuse, false});
    return buttons;
  }
  return {{"It's mine, always let it in", KnockAnswer::Always, true},
          {"Only let it watch, this once", KnockAnswer::Watch, false},
          {"Don't let it in", KnockAnswer::Refuse, false}};
}

bool knock_button_enabled(agent::KnockAnswer answer, bool ready, std::string_view digits) {
  if (!ready) return false;
  // Refusing needs no number, but it still waits for ready. The other answers need exactly two
  // digits: "07" passes, "7" and "7a" don't.
  return answer == agent::KnockAnswer::Refuse || (digits.size() == 2 && all_digits(digits));
}

void guest_approval(draw::Ui& ui, const agent::KnockShown& knock, std::string_view shown_name,
                    KnockState& state, agent::Agent& agent, KnockTime now) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 12));
  draw::title_text(ui, std::string(shown_name) + " wants to join", 24);
  draw::muted_text(ui, knock.guest
                           ? "They used your guest code. Ask them for the number on their screen "
                             "and type it here. They'll see everything on this screen, until "
                             "they leave or you remove them."
                           : "Type the number its screen shows. If you aren't looking at that "
                             "number, someone else is trying to get in, so don't let it in.");
  ImGui::Dummy(ImVec2(0, 6));

  const bool ready = state.ready(knock.id, now);
  // Focus is requested while the field is ready and empty, but not after a wrong number.
  const bool ask_focus = ready && state.digits.empty() && !state.wrong;
  // Editing the digits takes the error away; until then it is shown again in each frame.
  if (draw::code_input_row(ui, state.digits, 2, ready, ask_focus, true).changed) {
    state.wrong = false;
  } else if (state.wrong) {
    draw::wrapped_label(ui, look::Family::Bold, 15,
                        "That isn't the number. Look at the other screen again", draw::kAlert);
  }

  for (const KnockButton& button : knock_buttons(knock.guest, agent.control_allowed())) {
    const bool enabled = knock_button_enabled(button.answer, ready, state.digits);
    bool clicked = false;
    if (button.action) {
      auto look = draw::action_button(button.label);
      look.width = kWidth;
      look.min_height = 46;
      look.enabled = enabled;
      clicked = look.add(ui);
    } else {
      auto look = draw::plain_button(button.label);
      look.width = kWidth;
      look.min_height = 46;
      look.enabled = enabled;
      clicked = look.add(ui);
    }
    if (!clicked) continue;
    // The agent judges the number. When it declines the answer, the digits are cleared, which
    // disables the buttons other than refusal until two new ones are typed.
    if (!agent.answer_knock(knock.id, button.answer, state.digits)) {
      state.wrong = true;
      state.digits.clear();
    }
    // Taken: the agent stops reporting the knock, and the dialog goes next frame.
    break;
  }
  // Balances the push at the top; the loop leaves with break, not return, so that this is reached.
  ImGui::PopStyleVar();
}

// The knock's id is part of the card's name, so a new knock gets a dialog of its own.
void knock_dialog(draw::Ui& ui, const agent::KnockShown& knock, std::string_view shown_name,
                  KnockState& state, agent::Agent& agent, KnockTime now) {
  // Neither Escape nor a click beside it closes this one: it goes when the agent stops
  // reporting the knock.
  draw::ModalCard card("knock " + std::to_string(knock.id), kWidth);
  if (card.open()) guest_approval(ui, knock, shown_name, state, agent, now);
}

}  // namespace qm::viewer
