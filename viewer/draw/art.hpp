#pragma once

#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::draw {

// The program icon over the rectangle (the whole image, untinted).
void app_icon(Painter painter, Rect rect);
// A laptop in `colour` standing on the line y, centred on x, w wide, raised by the lift t
// (0..1); returns the screen inside its bezel.
Rect computer_art(Painter painter, Colour colour, float x, float y, float w, float t);
// The dashed outline of a laptop; returns the lid's rectangle.
Rect placeholder_art(Painter painter, Colour colour, float x, float y, float w);
// A pointer arrow of size s with its tip at (x, y).
void pointer_mark(Painter painter, float x, float y, float s);

// A filled convex polygon. The toolkit fades its edges outward only for points that run
// clockwise on screen, so the points are taken in whichever order they come.
void fill_convex(ImDrawList* list, const std::vector<Point>& points, Colour colour);
// A soft shadow in `colour` at the shadow's opacity, blurred outward and inward of its
// rectangle moved down by its offset.
void soft_shadow(ImDrawList* list, const Shadow& shadow, Colour colour = kInk);
// A filled rectangle with a radius for each corner.
void fill_rounded(ImDrawList* list, const Rect& rect, Radii radii, Colour colour);

}  // namespace qm::draw
