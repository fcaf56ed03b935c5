#pragma once

#include <string>
#include <string_view>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The rounded action button: its label in bold 15 white on an ink fill. The caller may
// change the fill before adding it.
struct ActionButton {
  std::string text;
  Colour fill = kInk;
  Colour text_colour = kWhite;
  float radius = 12;
  float min_height = 40;
  float padding_x = 16;  // the style's space inside buttons
  float padding_y = 8;

  // Adds the button at the cursor; true when it was clicked in this frame.
  bool add(Ui& ui) const;
};
ActionButton action_button(std::string text);

// The on/off switch; true when it was clicked in this frame (the caller flips its state).
bool toggle(Ui& ui, bool on, std::string_view label);
// Where the knob of the switch with this label in the current window stands (0 off, 1 on),
// or -1 before the switch was first drawn.
float toggle_position(std::string_view label);

}  // namespace qm::draw
