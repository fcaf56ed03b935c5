#pragma once

#include <memory>

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

struct ImDrawList;

namespace qm::draw {

// The frame every page section is drawn in: a white card with a soft shadow, radius 20, and
// margins of 22 left and right and 18 top and bottom around content as wide as the space
// the section was given. The card's height is known only once the content is laid out, so
// the content is drawn first, on a front layer, and the card is painted behind it when the
// section closes.
class SectionCard {
 public:
  // `painted`, when given, receives the card's rectangle as the section closes.
  explicit SectionCard(Ui& ui, Rect* painted = nullptr);
  SectionCard(const SectionCard&) = delete;
  SectionCard& operator=(const SectionCard&) = delete;
  ~SectionCard();

  static constexpr float kMarginX = 22, kMarginY = 18, kRadius = 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A slot as wide as the space left and 17 points high, with a 1-point line in the separator
// colour across its middle.
void separator_line(Ui& ui);

}  // namespace qm::draw
