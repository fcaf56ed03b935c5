/*
 * Decides how the first-run setup moves between steps, which texts and buttons a step shows and
 * what the sharing pill says. The free functions are pure: they work from their arguments alone
 * and change nothing. ViewerApp::setup_event applies their result: it asks setup_move, stores the
 * new step and tab, switches sharing on if told to, and saves.
 */
#include "viewer/pages/setup_steps.hpp"

#include "viewer/app/app.hpp"

namespace qm::viewer {

std::optional<SetupMove> setup_move(Setup from, SetupEvent event, bool sharing) {
  using E = SetupEvent;
  switch (event) {
    case E::UseOthers:
      if (from == Setup::Welcome) return SetupMove{Setup::Find};
      break;
    case E::ShareThis:
      // The last value asks for sharing to be switched on, so it is false when sharing already
      // runs.
      if (from == Setup::Welcome) return SetupMove{Setup::Share, std::nullopt, !sharing};
      break;
    case E::Skip:
      if (from == Setup::Welcome || from == Setup::Find) return SetupMove{Setup::Done, Tab::Desk};
      break;
    case E::Finish:
      if (from == Setup::Share) return SetupMove{Setup::Done, Tab::Share};
      break;
    case E::Back:
      if (from == Setup::Find || from == Setup::Share) return SetupMove{Setup::Welcome};
      break;
    case E::ShowAgain:
      if (from == Setup::Done) return SetupMove{Setup::Welcome};
      break;
    // Accepted on every step, Done included, where it simply brings up the desk.
    case E::Paired:
      return SetupMove{Setup::Done, Tab::Desk};
  }
  return std::nullopt;
}

bool ready_to_share(bool screen_granted, bool accessibility_granted, bool control_allowed) {
  // Accessibility matters only while control is allowed: with the screen granted, accessibility
  // missing and control not allowed, the result is true.
  return screen_granted && (accessibility_granted || !control_allowed);
}

SetupTexts setup_texts(Setup step, bool ready) {
  switch (step) {
    case Setup::Welcome:
      return {"All your computers, one desk",
              "What do you want to do with this one? You can do both."};
    case Setup::Find:
      return {"Bring in your other computer",
              "Open Quillmere on it and choose Share this computer. Then enter its code here."};
    case Setup::Share:
      if (ready)
        return {"This computer is ready", "Enter its code on the computer you want to work at."};
      return {"Share this computer", "Two quick approvals, and only this once."};
    case Setup::Done:
      break;
  }
  return {};
}

std::vector<SetupButton> setup_buttons(Setup step, bool ready, bool first_step) {
  std::vector<SetupButton> buttons;
  if (step == Setup::Share) {
    buttons.push_back(ready ? SetupButton{"Done", SetupEvent::Finish, true}
                            : SetupButton{"Finish later", SetupEvent::Finish});
  } else {
    buttons.push_back({"Skip", SetupEvent::Skip});
  }
  if (!first_step) buttons.push_back({"Back", SetupEvent::Back});
  return buttons;
}

std::optional<Pill> sharing_pill(const std::vector<std::string>& watching, bool sharing,
                                 bool ready) {
  // Viewers come before the sharing state, so the pill names who is watching even while a
  // permission is missing. Three viewers give "3 are viewing this screen".
  if (watching.size() == 1) return Pill{watching.front() + " is viewing this screen", draw::kAlert};
  if (watching.size() > 1) {
    return Pill{std::to_string(watching.size()) + " are viewing this screen", draw::kAlert};
  }
  if (!sharing) return std::nullopt;
  if (ready) return Pill{"Sharing is on", draw::kGood};
  return Pill{"Sharing needs your OK", draw::kAlert};
}

void ViewerApp::setup_event(SetupEvent event) {
  const std::optional<SetupMove> move = setup_move(setup, event, sharing);
  // An event that does not fit the current step changes nothing and saves nothing.
  if (!move) return;
  setup = move->to;
  if (move->tab) tab = *move->tab;
  // set_sharing saves too, with the new step; the save below keeps the step when it failed.
  if (move->share) set_sharing(true);
  save_machines();
}

}  // namespace qm::viewer
