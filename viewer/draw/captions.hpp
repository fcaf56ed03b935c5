#pragma once

#include <string_view>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The text block under a laptop illustration: the title in bold 18 ink centred on the
// centre x with its top at the top y, and the subtitle 1 point below it (at the top y
// without a title) in 14.5 muted, wrapped to max(width, 150) with each line centred.
// Returns the title's rectangle (empty, at the top y, without a title), which callers place
// things beside.
Rect card_text(Ui& ui, std::string_view title, std::string_view subtitle, float centre_x, float top,
               float width);

// Where a caption over a screen was drawn.
struct Overlay {
  Rect title;
  Rect detail;  // empty without a detail
};
// The caption over a screen rectangle at a scale: the title in heavy 20·scale white wrapped
// to the screen's width − 24, and an optional detail in 14·max(scale, 0.95) caption detail
// colour wrapped to min(width − 32, 460), 6 points below; both with centred lines, as one
// block centred on the screen. An empty detail is none.
Overlay status_overlay(Ui& ui, const Rect& screen, std::string_view title, std::string_view detail,
                       float scale);

// A message over a screen: the text in bold 14.5 in `colour`, wrapped to the rectangle's
// width − 80, on a fully rounded pill of the pill shade 36 by 22 points larger than the
// text, centred horizontally with its centre 40 points above the rectangle's bottom.
// Returns the pill.
Rect banner_pill(Ui& ui, const Rect& area, std::string_view text, Colour colour);

}  // namespace qm::draw
