/*
 * Paints the program's icon, laptops and pointer arrow into an ImGui draw list. Positions and
 * sizes for the laptops and the arrow come from layout functions, and the code here turns them
 * into filled shapes and lines through shared helpers. Later calls paint over earlier ones, so
 * their order is part of each picture. The icon's texture is kept in the frame's texture store
 * under a fixed name, so that later calls can find it.
 */
#include "viewer/draw/art.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "viewer/assets/embedded.hpp"

namespace qm::draw {

namespace {

constexpr float kPi = 3.14159265358979f;

ImVec2 vec(Point p) {
  return {p.x, p.y};
}

}  // namespace

// A soft shadow drawn as nested rounded rectangles from the blur's outer edge inward, each
// faint enough that their sum reaches the shadow's opacity well inside the edge.
void soft_shadow(ImDrawList* list, const Shadow& shadow, Colour colour) {
  const Rect r{shadow.rect.left, shadow.rect.top + shadow.offset_y, shadow.rect.right,
               shadow.rect.bottom + shadow.offset_y};
  // One layer for about every 1.5 of blur, within 1 to 32, which bounds the cost of a wide shadow.
  const int layers = std::clamp(static_cast<int>(shadow.blur / 1.5f), 1, 32);
  // Stacked layers multiply what they let through, so each gets the root of the total: opacity 0.5
  // over 4 layers needs about 0.16 each, since 0.84 to the fourth power is about 0.5.
  const float alpha = 1 - std::pow(1 - std::clamp(shadow.opacity, 0.f, 1.f), 1.f / layers);
  const Colour layer_colour = Colour{colour.r, colour.g, colour.b}.at_opacity(alpha);
  for (int i = 0; i < layers; ++i) {
    // Steps evenly from outside the rectangle to inside it. Blur 6 gives 4 layers growing by 2.25,
    // 0.75, -0.75 and -2.25.
    const float grow = shadow.blur * (0.5f - (i + 0.5f) / layers);
    const Rect layer{r.left - grow, r.top - grow, r.right + grow, r.bottom + grow};
    // Inner layers can shrink a small rectangle to nothing.
    if (layer.width() <= 0 || layer.height() <= 0) continue;
    fill_rounded(list, layer, Radii::all(std::max(0.f, shadow.radius + grow)), layer_colour);
  }
}

void fill_convex(ImDrawList* list, const std::vector<Point>& points, Colour colour) {
  if (points.size() < 3) return;
  // Twice the signed area, positive for clockwise on screen (y grows downward).
  float area = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[(i + 1) % points.size()];
    area += a.x * b.y - b.x * a.y;
  }
  std::vector<ImVec2> ordered;
  ordered.reserve(points.size());
  for (const auto& p : points) ordered.push_back(vec(p));
  // The shape stays the same; only the direction of travel is turned round.
  if (area < 0) std::reverse(ordered.begin(), ordered.end());
  list->AddConvexPolyFilled(ordered.data(), static_cast<int>(ordered.size()), colour.packed());
}

void fill_rounded(ImDrawList* list, const Rect& rect, Radii radii, Colour colour) {
  if (rect.width() <= 0 || rect.height() <= 0) return;
  // Half the shorter side is the largest radius at which two neighbouring corners still fit
  // without overlapping.
  const float most = std::min(rect.width(), rect.height()) / 2;
  auto corner = [&](float radius, float cx, float cy, float from) {
    radius = std::clamp(radius, 0.f, most);
    if (radius < 0.5f) {
      list->PathLineTo(ImVec2(cx, cy));
      return;
    }
    // The centre lies inward of the corner, and the direction is found by comparing with the
    // rectangle's own edges, so callers must pass those exact values.
    const ImVec2 centre(cx + (cx == rect.left ? radius : -radius),
                        cy + (cy == rect.top ? radius : -radius));
    list->PathArcTo(centre, radius, from, from + kPi / 2);
  };
  // With y growing downward, angle pi points left and 1.5 pi points up. Starting there and going
  // round by quarter turns gives one clockwise outline, with straight sides joining the arcs.
  corner(radii.top_left, rect.left, rect.top, kPi);
  corner(radii.top_right, rect.right, rect.top, 1.5f * kPi);
  corner(radii.bottom_right, rect.right, rect.bottom, 0);
  corner(radii.bottom_left, rect.left, rect.bottom, 0.5f * kPi);
  list->PathFillConvex(colour.packed());
}

void app_icon(Painter painter, Rect rect) {
  if (!painter.frame || !painter.frame->textures) return;
  auto& textures = *painter.frame->textures;
  auto texture = textures.find("app icon");
  if (!texture) {
    // Decoding happens only when the texture is not found. The bytes are built into the program,
    // so a decoding failure ends it, whereas a texture that cannot be created just leaves the icon
    // out of this call.
    auto image = window::decode_png(embedded::app_icon());
    if (!image) {
      std::fprintf(stderr, "the icon is a PNG\n");
      std::abort();
    }
    auto made = textures.create(image->width, image->height, window::PixelFormat::Rgba,
                                window::Filter::Linear, image->rgba, "app icon");
    if (!made) return;
    texture = *made;
  }
  painter.list->AddImage(texture->imgui_id(), ImVec2(rect.left, rect.top),
                         ImVec2(rect.right, rect.bottom));
}

Rect computer_art(Painter painter, Colour colour, float x, float y, float w, float t) {
  const ComputerLayout l = computer_layout(x, y, w, std::clamp(t, 0.f, 1.f));
  ImDrawList* list = painter.list;
  // Painted from back to front: the glass must follow the lid it lies on, and highlight and notch
  // come last to stay visible.
  soft_shadow(list, l.shadow);
  fill_rounded(list, l.lid, l.lid_radii, colour);
  fill_rounded(list, l.glass, l.glass_radii, kScreenDark);
  fill_rounded(list, l.base, l.base_radii, mix(colour, kScreenDark, 0.2f));
  fill_rounded(list, l.highlight, Radii::all(l.highlight_radius), mix(colour, kWhite, 0.34f));
  fill_rounded(list, l.notch, l.notch_radii, mix(colour, kScreenDark, 0.28f));
  return l.screen;
}

Rect placeholder_art(Painter painter, Colour colour, float x, float y, float w) {
  const PlaceholderLayout l = placeholder_layout(x, y, w);
  ImDrawList* list = painter.list;
  // Equal premultiplied channels of 110 are white at an alpha of 110, a translucent wash inside
  // the dashes.
  fill_rounded(list, l.lid, Radii::all(l.lid_radius), unpremultiply({110, 110, 110, 110}));
  const std::vector<Point> corners{{l.lid.left, l.lid.top},
                                   {l.lid.right, l.lid.top},
                                   {l.lid.right, l.lid.bottom},
                                   {l.lid.left, l.lid.bottom}};
  for (const auto& dash : dashes(corners, l.dash, l.gap)) {
    // Each dash is its own open line, so the gaps stay empty.
    std::vector<ImVec2> points;
    for (const auto& p : dash) points.push_back(vec(p));
    list->AddPolyline(points.data(), static_cast<int>(points.size()), colour.packed(), 0,
                      l.line_width);
  }
  fill_rounded(list, l.base, Radii::all(l.base_radius), colour);
  return l.lid;
}

void pointer_mark(Painter painter, float x, float y, float s) {
  const PointerShapes shapes = pointer_shapes(x, y, s);
  ImDrawList* list = painter.list;
  // The outline goes first so that the ink covers the half of its width lying inside the arrow.
  if (shapes.outline_width > 0) {
    std::vector<ImVec2> points;
    for (const auto& p : shapes.outline) points.push_back(vec(p));
    list->AddPolyline(points.data(), static_cast<int>(points.size()), kWhite.packed(),
                      ImDrawFlags_Closed, shapes.outline_width);
  }
  if (s <= 0) return;  // the shapes have collapsed to the tip
  // Smoothed edges fade where two shapes meet inside the arrow as well; a plain pass
  // underneath keeps those seams solid ink.
  const ImDrawListFlags flags = list->Flags;
  // The flags belong to the whole draw list, so the saved value must be put back or later shapes
  // would lose their smooth edges.
  list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  for (const auto& fill : shapes.fills) fill_convex(list, fill, kInk);
  list->Flags = flags;
  for (const auto& fill : shapes.fills) fill_convex(list, fill, kInk);
}

}  // namespace qm::draw
