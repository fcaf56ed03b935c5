#pragma once

#include <cstddef>
#include <vector>

#include "viewer/draw/geometry.hpp"

namespace qm::viewer {

// The height of a computer card w wide: its screen and bezel (16:10 inside a bezel of
// 0.016·w + 4) and its stand.
float card_height(float w);

struct Columns {
  int columns = 1;
  float card_width = 0;
  bool operator==(const Columns&) const = default;
};

// How `count` cards (at least one is laid out) share the area above the line `bottom`: for
// each column count the widest card that lets every row fit, scored by its width less a
// fifth for each extra row; the best score wins, a tie going to more columns.
Columns desk_columns(std::size_t count, const draw::Rect& area, float bottom);

// The vertical distance between the lines two rows of cards stand on.
float row_pitch(float card_width);

// Where card `index` of `count` stands: the centre x and the line it stands on. Rows fill
// left to right, top to bottom; the lowest row stands on bottom + 10.
struct CardPlace {
  float centre_x = 0;
  float line = 0;
  bool lowest_row = false;
};
CardPlace card_place(std::size_t index, std::size_t count, const Columns& layout,
                     const draw::Rect& area, float bottom);

// The computers after `focused`, wrapping around: (focused + k) mod count for k from 1 to
// count − 1. Nothing for an empty list.
std::vector<std::size_t> rotation_order(std::size_t focused, std::size_t count);

}  // namespace qm::viewer
