/*
 * Fits a number of cards into an area and says where each one stands, as plain arithmetic with no
 * state kept between calls. desk_columns picks the column count and card width, and card_place
 * turns that result into positions, so both need the same count, area and bottom for the rows to
 * fit.
 */
#include "viewer/pages/desk_layout.hpp"

#include <algorithm>
#include <cmath>

namespace qm::viewer {

float card_height(float w) {
  // At w = 400 the bezel p is 10.4, so the height is 20.8 + 379.2 / 1.6 + 14.4 = 272.2.
  const float p = 0.016f * w + 4;
  return 2 * p + (w - 2 * p) / 1.6f + std::clamp(0.036f * w, 5.f, 18.f);
}

float row_pitch(float card_width) {
  return 92 + card_height(card_width);
}

Columns desk_columns(std::size_t count, const draw::Rect& area, float bottom) {
  const int n = static_cast<int>(std::max<std::size_t>(count, 1));
  const float width = area.width();
  const float height = bottom + 10 - area.top;
  Columns best;
  double best_score = -1;
  for (int c = 1; c <= n; ++c) {
    const int rows = (n + c - 1) / c;
    float w = std::min(width / (1.15f * static_cast<float>(c)), 580.f);
    // What one row may take once 92 is set aside between neighbouring rows, the same 92 that
    // row_pitch adds.
    const float room = (height - 92 * static_cast<float>(rows - 1)) / static_cast<float>(rows);
    while (w > 80 && card_height(w) + 8 > room) w -= 4;
    const double score = static_cast<double>(w) * std::pow(0.8, rows - 1);
    // Later (larger) column counts win ties.
    if (score >= best_score) {
      best_score = score;
      best = {c, w};
    }
  }
  return best;
}

CardPlace card_place(std::size_t index, std::size_t count, const Columns& layout,
                     const draw::Rect& area, float bottom) {
  const std::size_t columns = static_cast<std::size_t>(std::max(layout.columns, 1));
  const std::size_t n = std::max<std::size_t>(count, 1);
  const std::size_t rows = (n + columns - 1) / columns;
  const std::size_t row = index / columns;
  // The last row takes what is left: 5 cards in 3 columns put 5 − 3 = 2 there. The index must be
  // below count, as a row past the last would wrap these unsigned subtractions.
  const std::size_t in_row = row + 1 < rows ? columns : n - row * columns;
  const float m = static_cast<float>(in_row);
  const float spacing = std::min(area.width() / m, 1.34f * layout.card_width);
  const float centre = (area.left + area.right) / 2;
  const float j = static_cast<float>(index % columns);
  CardPlace place;
  place.centre_x = centre + spacing * j - spacing * (m - 1) / 2;
  place.line = bottom + 10 - static_cast<float>(rows - 1 - row) * row_pitch(layout.card_width);
  place.lowest_row = row + 1 == rows;
  return place;
}

std::vector<std::size_t> rotation_order(std::size_t focused, std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t k = 1; k < count; ++k) order.push_back((focused + k) % count);
  return order;
}

}  // namespace qm::viewer
