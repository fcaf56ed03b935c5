#pragma once

#include <vector>

namespace qm::draw {

struct Point {
  float x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  Rect shrunk(float by) const { return {left + by, top + by, right - by, bottom - by}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Corner radii: top left, top right, bottom right, bottom left.
struct Radii {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static Radii all(float r) { return {r, r, r, r}; }
  static Radii top_bottom(float top, float bottom) { return {top, top, bottom, bottom}; }
};

// The measures of a computer illustration of width w.
struct Proportions {
  float lid_radius;      // E0
  float shadow_blur;     // E1
  float lift;            // E2
  float base_thickness;  // E3
  float bezel;           // b
  float lid_height;      // above the base
};
Proportions proportions(float w);

struct Shadow {
  Rect rect;
  float radius;
  float offset_y;  // down
  float blur;
  float opacity;  // of ink
};

// Where `computer_art` paints each part, from the centre x, the line y it stands on, its
// width w and the lift t (0 at rest, 1 fully raised).
struct ComputerLayout {
  Shadow shadow;
  Rect lid;
  Radii lid_radii;
  Rect glass;
  Radii glass_radii;
  Rect base;
  Radii base_radii;
  Rect highlight;
  float highlight_radius;
  Rect notch;
  Radii notch_radii;
  Rect screen;  // the screen inside the bezel, which the function returns
};
ComputerLayout computer_layout(float x, float y, float w, float t);

struct PlaceholderLayout {
  Rect lid;
  float lid_radius;
  Rect base;
  float base_radius;
  float line_width;
  float dash;
  float gap;
};
PlaceholderLayout placeholder_layout(float x, float y, float w);

// The arrow of `pointer_mark` with its tip at (x, y) and size s.
struct PointerShapes {
  std::vector<Point> outline;             // closed path, stroked in white
  float outline_width;                    // no outline when not positive
  std::vector<std::vector<Point>> fills;  // convex ink shapes
};
PointerShapes pointer_shapes(float x, float y, float s);

// Splits the closed path through `corners` into dashes `dash` long with gaps of `gap`,
// measured along the path, so that a dash may turn a corner.
std::vector<std::vector<Point>> dashes(const std::vector<Point>& corners, float dash, float gap);

// The switch: its size, and where its knob sits for the animated value k.
inline constexpr float kToggleWidth = 50, kToggleHeight = 30;
float knob_x(const Rect& track, float k);
// The toolkit's standard animation time, in seconds.
inline constexpr float kAnimationTime = 1.f / 12.f;
// Moves an animated value from `current` toward `target` (0 or 1) by dt at a steady pace
// that crosses the whole way in kAnimationTime.
float animate(float current, float target, float dt);

}  // namespace qm::draw
