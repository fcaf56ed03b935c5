#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The modules of a QR code, row by row, without a quiet zone.
struct QrGrid {
  int size = 0;                    // modules in a row
  std::vector<std::uint8_t> dark;  // size * size, 1 for a dark module

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)] != 0; }
};

// The QR code of a text, in automatic mode and version at error-correction level M; none
// when the text is too long for the largest version.
std::optional<QrGrid> qr_grid(std::string_view text);

// The QR code of `text` in a size-by-size square at the cursor, dark modules in ink and light
// ones left unpainted. A text too long for a QR code draws nothing and takes no space. The
// last few texts' grids are kept, so a code shown every frame is encoded once. Returns the
// square, or nothing when nothing was drawn.
std::optional<Rect> qr_code(Ui& ui, std::string_view text, float size);

}  // namespace qm::draw
