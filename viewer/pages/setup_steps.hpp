// The first-run setup's steps and the title bar's sharing pill, as pure rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "viewer/draw/colour.hpp"
#include "viewer/startup/saved.hpp"

namespace qm::viewer {

enum class Tab;

// What the user did on the setup screen.
enum class SetupEvent {
  UseOthers,  // the first choice card, "Use my other computers"
  ShareThis,  // the second, "Share this computer"
  Skip,       // "Skip"
  Finish,     // "Done" or "Finish later"
  Back,       // "Back"
  ShowAgain,  // Help's "Show setup again"
  Paired,     // a computer was paired or joined
};

// Where an event leads: the next step, the page to show and whether sharing is to be
// switched on (only when it is off: sharing that runs is never restarted).
struct SetupMove {
  Setup to = Setup::Done;
  std::optional<Tab> tab;
  bool share = false;
  bool operator==(const SetupMove&) const = default;
};
// Nothing when the event does not happen on that step.
std::optional<SetupMove> setup_move(Setup from, SetupEvent event, bool sharing);

// Screen Recording granted, and Accessibility granted or control not allowed.
bool ready_to_share(bool screen_granted, bool accessibility_granted, bool control_allowed);

struct SetupTexts {
  std::string title, subtitle;
};
SetupTexts setup_texts(Setup step, bool ready);

// The step buttons, in order: "Done" (an action button) when ready or "Finish later" on
// Share, "Skip" on the other steps, then "Back" unless this is the first step (Welcome).
struct SetupButton {
  std::string label;
  SetupEvent event;
  bool action = false;
};
std::vector<SetupButton> setup_buttons(Setup step, bool ready, bool first_step);

// The title bar's sharing pill: who is viewing this screen, or whether sharing is on.
struct Pill {
  std::string text;
  draw::Colour dot;
  bool operator==(const Pill&) const = default;
};
// `watching`: the names of the people viewing now, as shown (already shortened); empty when
// this computer does not share.
std::optional<Pill> sharing_pill(const std::vector<std::string>& watching, bool sharing,
                                 bool ready);

}  // namespace qm::viewer
