/*
 * Works out where the parts of the illustrations go and draws nothing: the same inputs give the
 * same shapes, and no state is kept. Both laptop layouts start from `proportions`, so a
 * placeholder and a computer of one width agree in base and lid height. `dashes` cuts a closed
 * path into open polylines, and the last two functions place the switch's knob and advance its
 * value.
 */
#include "viewer/draw/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qm::draw {

Proportions proportions(float w) {
  Proportions p{};
  p.lid_radius = std::clamp(0.04f * w, 5.f, 20.f);
  p.shadow_blur = std::clamp(0.05f * w, 6.f, 22.f);
  p.lift = std::clamp(0.022f * w, 3.f, 9.f);
  p.base_thickness = std::clamp(0.036f * w, 5.f, 18.f);
  p.bezel = 4 + 0.016f * w;
  // The screen is 16:10 and the bezel goes around it: at w = 400 the bezel is 10.4, the screen
  // 379.2 by 237 and the lid 257.8 high.
  p.lid_height = (w - 2 * p.bezel) / 1.6f + 2 * p.bezel;
  return p;
}

ComputerLayout computer_layout(float x, float y, float w, float t) {
  const Proportions p = proportions(w);
  ComputerLayout out{};
  out.shadow.rect = {x - 0.5165f * w, y - 9, x + 0.5165f * w, y - 1};
  out.shadow.radius = 4;
  out.shadow.offset_y = 5;
  out.shadow.blur = std::min((1 + 0.6f * t) * p.shadow_blur, 255.f);
  out.shadow.opacity = 0.5f - 0.14f * t;

  // y grows downward, so lifting subtracts. The shadow's rectangle above stays tied to y, so a
  // raised computer leaves it behind.
  const float bottom = y - t * p.lift;
  const float base_top = bottom - p.base_thickness;
  // The lid reaches 1 point into the base so that the two overlap; the screen, shrunk from the
  // lid, is 1 point taller for it.
  out.lid = {x - 0.5f * w, base_top - p.lid_height, x + 0.5f * w, base_top + 1};
  out.lid_radii = Radii::top_bottom(p.lid_radius, 2);
  out.glass = out.lid.shrunk(0.34f * p.bezel);
  out.glass_radii = Radii::top_bottom(0.82f * p.lid_radius, 2);
  out.base = {x - 0.555f * w, base_top, x + 0.555f * w, bottom};
  out.base_radii = Radii::top_bottom(3, p.base_thickness);
  out.highlight = {out.base.left, base_top, out.base.right, base_top + 0.46f * p.base_thickness};
  out.highlight_radius = 3;
  out.notch = {x - 0.075f * w, base_top, x + 0.075f * w, base_top + 0.36f * p.base_thickness};
  out.notch_radii = Radii::top_bottom(0, 5);
  out.screen = out.lid.shrunk(p.bezel);
  return out;
}

PlaceholderLayout placeholder_layout(float x, float y, float w) {
  const Proportions p = proportions(w);
  PlaceholderLayout out{};
  out.lid = {x - 0.5f * w + 1.5f, y - (p.lid_height + p.base_thickness) + 1.5f, x + 0.5f * w - 1.5f,
             y - p.base_thickness - 1.5f};
  out.lid_radius = 16;
  out.base = {x - 0.555f * w, y - p.base_thickness, x + 0.555f * w, y};
  out.base_radius = 6;
  out.line_width = 2.5f;
  out.dash = 11;
  out.gap = 8;
  return out;
}

PointerShapes pointer_shapes(float x, float y, float s) {
  auto at = [&](float a, float b) { return Point{x + a * s, y + b * s}; };
  PointerShapes out;
  out.outline = {at(0, 0),         at(0, 0.86f),     at(0.2f, 0.67f), at(0.33f, 0.97f),
                 at(0.47f, 0.91f), at(0.34f, 0.62f), at(0.61f, 0.62f)};
  out.outline_width = 0.14f * s;
  // The outline is concave, so it is filled as two triangles for the head and a quadrilateral for
  // the tail that overlaps both.
  out.fills = {
      {at(0, 0), at(0, 0.86f), at(0.24f, 0.63f)},
      {at(0, 0), at(0.24f, 0.63f), at(0.61f, 0.62f)},
      {at(0.16f, 0.56f), at(0.33f, 0.97f), at(0.47f, 0.91f), at(0.3f, 0.5f)},
  };
  return out;
}

std::vector<std::vector<Point>> dashes(const std::vector<Point>& corners, float dash, float gap) {
  std::vector<std::vector<Point>> out;
  // A negative gap would make `left` negative and the loop below would never finish. A zero gap is
  // allowed: it ends in a step of length 0.
  if (corners.size() < 2 || dash <= 0 || gap < 0) return out;
  bool drawing = true;
  float left = dash;  // of the current dash or gap
  std::vector<Point> current{corners[0]};
  for (std::size_t i = 0; i < corners.size(); ++i) {
    Point from = corners[i];
    // The last corner leads back to the first. `left` carries over between sides: on a square of
    // side 10, a dash of 11 runs along one side and 1 point into the next.
    const Point to = corners[(i + 1) % corners.size()];
    float length = std::hypot(to.x - from.x, to.y - from.y);
    while (length > 0) {
      const float step = std::min(left, length);
      const float f = step / length;
      const Point next{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
      if (drawing) current.push_back(next);
      from = next;
      length -= step;
      left -= step;
      // The tolerance absorbs rounding left over from the subtractions, which would otherwise add
      // a sliver of a step.
      if (left <= 1e-4f) {
        if (drawing) {
          out.push_back(std::move(current));
          current.clear();
        } else {
          current = {from};
        }
        drawing = !drawing;
        left = drawing ? dash : gap;
      }
    }
  }
  // The dash cut short at the starting corner is kept, but not joined to the first one.
  if (drawing && current.size() > 1) out.push_back(std::move(current));
  return out;
}

float knob_x(const Rect& track, float k) {
  return (1 - k) * (track.left + 15) + k * (track.right - 15);
}

float animate(float current, float target, float dt) {
  const float step = dt / kAnimationTime;
  // Clamping to the target stops an overshoot: from 0.9 toward 1, a dt of 0.02 steps 0.24 and
  // lands on 1.
  if (current < target) return std::min(target, current + step);
  return std::max(target, current - step);
}

}  // namespace qm::draw
