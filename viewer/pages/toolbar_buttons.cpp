/*
 * Decides which session buttons are offered and how they read, purely from the facts passed in.
 * The order of the pushes is the order on the bar from its right end, so a button that comes or
 * goes shifts only those pushed after it.
 */
#include "viewer/pages/toolbar_buttons.hpp"

#include "viewer/pages/names.hpp"

namespace qm::viewer {

namespace {

std::string shortcut(const std::string& key) {
  return std::string(kShortcutKeys) + "+" + key;
}

}  // namespace

std::vector<ToolbarButton> toolbar_buttons(const ToolbarFacts& f) {
  std::vector<ToolbarButton> buttons;
  buttons.push_back({ToolbarAction::FullScreen, "Full screen", shortcut("F")});
  if (f.machines > 1) {
    // With three computers and no split there is a choice to make, so the picker opens; with two,
    // or to end a split, a plain toggle is enough.
    const bool toggles = f.split || f.machines == 2;
    buttons.push_back({toggles ? ToolbarAction::ToggleSideBySide : ToolbarAction::PickBeside,
                       f.split ? "One at a time" : "Side by side", shortcut("S")});
  }
  if (f.can_hear) {
    buttons.push_back({ToolbarAction::Listen, f.listening ? "Mute" : "Hear it",
                       f.sound_note.value_or("Plays that computer's sound here")});
  }
  if (f.copied_files > 0) {
    buttons.push_back({ToolbarAction::FetchCopied,
                       f.copied_files == 1 ? "Get copied file"
                                           : "Get " + std::to_string(f.copied_files) + " files",
                       "Saves it in Downloads here, ready to paste", true});
  }
  if (f.displays.size() >= 2) {
    // The first display stands in when none is set or its id is no longer listed. The label names
    // the display shown now, not the next one.
    const Display* shown = &f.displays.front();
    for (const Display& d : f.displays) {
      if (f.display && d.id == *f.display) shown = &d;
    }
    buttons.push_back({ToolbarAction::NextDisplay, visible_name(shown->name),
                       shortcut("D") + " for the next display"});
  }
  if (!f.accessibility_granted && !f.split) {
    buttons.push_back({ToolbarAction::SystemShortcuts,
                       f.asked_control ? "Open Accessibility settings" : "Use Alt+Tab there",
                       "Lets Alt+Tab, Super+Space and similar act on the computer you are using "
                       "instead of this one. macOS will ask you to allow Accessibility."});
  }
  return buttons;
}

}  // namespace qm::viewer
