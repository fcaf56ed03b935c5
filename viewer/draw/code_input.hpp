#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The measures of a row of n code boxes in an available width.
struct CodeRow {
  float gap = 0;        // between two boxes of a group
  float group_gap = 0;  // after every fourth box
  int group_gaps = 0;
  int plain_gaps = 0;
  float box = 0;  // width of each box
  float height = 0;
  float used = 0;  // boxes and gaps together
};
CodeRow code_row(int n, float available);

// What a code is allowed to hold: the ASCII letters and digits of `text` (only the digits
// with `digits_only`), in order, at most `n` of them, letters in upper case.
std::string clean_code(std::string_view text, std::size_t n, bool digits_only = false);

// The box that shows where the next character goes: the text's length, or the last box
// once the row is full.
std::size_t current_box(std::size_t length, int n);

// What one frame of a code entry did and where it painted.
struct CodeEntry {
  bool changed = false;
  bool focused = false;  // the field has the keyboard
  std::optional<std::size_t> outlined;
  std::vector<Rect> boxes;
};

// A row of n character boxes over an invisible text field bound to `text`, which it keeps
// clean (see `clean_code`). With `enabled` false the field takes no input and the characters
// are drawn muted; with `focus` the field asks for the keyboard in this frame. A text the
// caller changed between frames (emptied after a wrong number, say) replaces what the field
// holds even while it has the keyboard. Recorded as a text input labelled "Number on the
// other screen" for two boxes, else "Pairing code".
CodeEntry code_input_row(Ui& ui, std::string& text, int n, bool enabled, bool focus,
                         bool digits_only = false);
// The same; true when the text changed in this frame.
inline bool code_input(Ui& ui, std::string& text, int n, bool enabled, bool focus) {
  return code_input_row(ui, text, n, enabled, focus).changed;
}

}  // namespace qm::draw
