#pragma once

#include "platform/window/window.hpp"
#include "viewer/look/fonts.hpp"

struct ImDrawList;

namespace qm::draw {

// What the kit's widgets draw with: the frame (for its record of what is shown and for
// repaint requests) and the installed fonts. Widgets go into the toolkit's current window.
struct Ui {
  window::Frame& frame;
  const look::Fonts& fonts;
};

// What the kit's illustrations paint on; `frame` gives them the window's textures.
struct Painter {
  ImDrawList* list;
  window::Frame* frame = nullptr;
};

}  // namespace qm::draw
