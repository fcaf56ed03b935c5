#pragma once

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// A page that shows every piece of the kit at fixed places, for the demo window and for
// tests that look at the drawn pixels.
struct TestPage {
  // The illustrations: a resting laptop, a raised one, a placeholder, the pointer, the icon.
  static constexpr float kArtWidth = 200;
  static constexpr float kArtLine = 300;  // the line the laptops stand on
  static constexpr float kRestingX = 160, kRaisedX = 420, kPlaceholderX = 680;
  static constexpr float kPointerX = 820, kPointerY = 40, kPointerSize = 80;
  static constexpr Rect kIcon{860, 160, 924, 224};
  static constexpr float kWidgetsX = 40, kWidgetsY = 360;

  bool sharing = true;   // the first switch, on
  bool control = false;  // the second switch, off
  // What the illustrations returned when last drawn.
  Rect resting_screen, raised_screen, placeholder_lid;
  // Where the toolkit's own button was drawn.
  Rect toolkit_button;

  void draw(Ui& ui);
};

}  // namespace qm::draw
