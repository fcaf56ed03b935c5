#pragma once

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::viewer {

// Makes a rectangle the window's drag handle, as a title bar would be: dragging it moves
// the window, a double click maximises it or gives it back its size. Widgets drawn over it
// afterwards still take their own clicks.
void title_bar_drag(draw::Ui& ui, const draw::Rect& rect);

}  // namespace qm::viewer
