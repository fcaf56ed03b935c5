#pragma once

#include <string>

#include "viewer/draw/colour.hpp"

namespace qm::draw {

// The veil under a dialog, over the whole window; designed premultiplied.
inline constexpr Colour kBackdrop = unpremultiply({9, 17, 34, 140});

// A dialog as a modal card in the middle of the window: the backdrop over everything behind
// it, which takes the clicks there, and a white card with corners of 26 and 30 points of
// margin around content `content_width` wide. The content goes between construction and
// destruction, while `open()`. The card paints its own backdrop, so the toolkit's fading veil
// is switched off in the style.
class ModalCard {
 public:
  ModalCard(std::string id, float content_width);
  ModalCard(const ModalCard&) = delete;
  ModalCard& operator=(const ModalCard&) = delete;
  ~ModalCard();

  bool open() const { return open_; }
  // The person asked to close it in this frame: a click on the backdrop, or Escape while it
  // is the top one and nothing pops up over it.
  bool close_asked() const;

  static constexpr float kMargin = 30, kRadius = 26;

 private:
  bool open_ = false;
};

}  // namespace qm::draw
