#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_state.hpp"

namespace qm::viewer {

// How the desk's keyboard shortcuts are written in tooltips: the keys held with the letter.
inline constexpr const char* kShortcutKeys = "Ctrl+Alt";

// What the session toolbar shows depends on, copied from the application state and, under
// the focused computer's connection lock, from its agent's state.
struct ToolbarFacts {
  std::size_t machines = 0;  // saved computers
  bool split = false;        // two computers shown side by side
  bool can_hear = false;
  bool listening = false;
  std::optional<std::string> sound_note;  // why sound failed, when it did
  std::size_t copied_files = 0;
  std::vector<Display> displays;
  std::optional<std::uint32_t> display;  // the display the computer shows
  bool accessibility_granted = false;
  bool asked_control = false;
};

enum class ToolbarAction {
  FullScreen,
  ToggleSideBySide,  // undo the split, or pair the only two computers
  PickBeside,        // choose which computer goes beside the focused one
  Listen,            // listen or stop, the opposite of now
  FetchCopied,
  NextDisplay,
  SystemShortcuts,  // ask for the permission, or open its settings once asked
};

struct ToolbarButton {
  ToolbarAction action;
  std::string label;
  std::string tooltip;
  bool stands_out = false;  // amber with dark ink, for files waiting to be fetched
  bool operator==(const ToolbarButton&) const = default;
};

// The toolbar's buttons from the right end of the bar leftward. The display button's label
// is the display's name as shown elsewhere, to be shortened by the caller.
std::vector<ToolbarButton> toolbar_buttons(const ToolbarFacts& facts);

}  // namespace qm::viewer
