#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The rounded action button: its label in bold 15 white on an ink fill. The caller may
// change the fill before adding it. A disabled button is dimmed and reports no clicks.
struct ActionButton {
  std::string text;
  Colour fill = kInk;
  Colour text_colour = kWhite;
  float radius = 12;
  float min_height = 40;
  float width = 0;       // 0: as wide as its label
  float padding_x = 16;  // the style's space inside buttons
  float padding_y = 8;
  bool enabled = true;

  // Adds the button at the cursor; true when it was clicked in this frame.
  bool add(Ui& ui) const;
};
ActionButton action_button(std::string text);

// A plain button in the window's widget style: white, lighter blue when hovered or pressed,
// outlined, its label in the button text style in ink. `fill` and `text_colour` replace the
// style's for buttons that stand out (or step back, with a transparent fill).
struct PlainButton {
  std::string text;
  float width = 0;  // 0: as wide as its label
  float min_height = 0;
  float radius = 12;
  bool enabled = true;
  std::optional<Colour> fill;
  std::optional<Colour> hover_fill;  // while hovered or pressed; default: `fill` when given
  Colour text_colour = kInk;

  bool add(Ui& ui) const;
};
PlainButton plain_button(std::string text);

// Gives the item added last its hover text: shown by the toolkit while the pointer rests
// on it (disabled or not), and written to the item's record. An empty text does nothing.
void tooltip(Ui& ui, std::string_view text);

// The on/off switch; true when it was clicked in this frame (the caller flips its state).
bool toggle(Ui& ui, bool on, std::string_view label);
// Where the knob of the switch with this label in the current window stands (0 off, 1 on),
// or -1 before the switch was first drawn.
float toggle_position(std::string_view label);

}  // namespace qm::draw
