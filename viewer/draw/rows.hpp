#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The key caps of a shortcut, left to right 5 points apart: each name in bold 13 ink on a
// key top over a deeper outer cap, at least 32 wide and 32 high.
void key_caps(Ui& ui, const std::vector<std::string>& names);

// A granted item: a green circle with a white check mark, then the label in bold.
void check_row(Ui& ui, std::string_view label);

// The address field of the pairing dialog: one line as wide as the space left, showing
// `hint` while empty, 12 by 10 points of inner margin, in the given face and size. True when
// the text changed in this frame. Recorded as a text input labelled with the hint.
bool address_field(Ui& ui, std::string& text, std::string_view hint, look::TextStyle font,
                   bool enabled);

}  // namespace qm::draw
