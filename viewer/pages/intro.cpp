/*
 * Plays the title animation by asking the model for the current moment's shapes and turning them
 * into ImGui draw calls. draw_intro runs once per frame: it passes the time and any press to
 * intro_frame, puts an invisible window over the display to catch or let through the mouse, and
 * has paint_intro draw on the foreground list, above the windows. The soft shapes are built by
 * hand as triangles whose vertex colours ImGui interpolates, so the model's premultiplied colours
 * are first made straight.
 */
#include "viewer/pages/intro.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "viewer/draw/art.hpp"
#include "viewer/draw/text.hpp"

namespace qm::viewer {
namespace {

using draw::Colour;
using draw::Point;
using Kind = IntroShape::Kind;

ImU32 packed(Colour premultiplied) {
  return straight(premultiplied).packed();
}

// A colour of the same hue with no alpha: what "transparent" is beside a vertex of that
// colour, so that straight-alpha interpolation blends as the premultiplied form would.
ImU32 clear_of(Colour premultiplied) {
  Colour c = straight(premultiplied);
  c.a = 0;
  return c.packed();
}

// A fan of 48 triangles round the centre. The rim has 49 vertices because the last repeats the
// first angle, so the indices run on to first + 49 without wrapping.
void glow_disc(ImDrawList* list, Point centre, float radius, Colour colour) {
  if (colour.a == 0 || radius <= 0) return;
  constexpr int kRim = 49;
  // The white texel leaves the vertex colours as they are when the texture is multiplied in.
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  // The counts must match what is written below: 144 indices and 50 vertices.
  list->PrimReserve(48 * 3, kRim + 1);
  // Read after PrimReserve, which may begin a new vertex range and restart the index, and before
  // PrimWriteVtx, which advances it.
  const auto first = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  list->PrimWriteVtx({centre.x, centre.y}, uv, packed(colour));
  const ImU32 rim = clear_of(colour);
  for (int i = 0; i < kRim; ++i) {
    const float angle = static_cast<float>(i) * 2 * static_cast<float>(M_PI) / 48;
    list->PrimWriteVtx({centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)},
                       uv, rim);
  }
  for (int i = 0; i < 48; ++i) {
    list->PrimWriteIdx(first);
    list->PrimWriteIdx(static_cast<ImDrawIdx>(first + 1 + i));
    list->PrimWriteIdx(static_cast<ImDrawIdx>(first + 2 + i));
  }
}

// A fan from the middle of the rectangle to its outline. Colour depends on height alone and
// changes evenly with it, so interpolating across the triangles gives the same vertical gradient.
void gradient_rect(ImDrawList* list, const IntroShape& g) {
  if (g.opacity <= 0 || g.rect.width() < 1 || g.rect.height() < 1) return;
  const std::vector<Point> outline = rounded_outline(g.rect, g.radii);
  const auto n = static_cast<int>(outline.size());
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  list->PrimReserve(n * 3, n + 1);
  const auto first = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  const float middle = (g.rect.top + g.rect.bottom) / 2;
  list->PrimWriteVtx({(g.rect.left + g.rect.right) / 2, middle}, uv,
                     packed(gradient_at(g, middle)));
  for (const Point& p : outline) list->PrimWriteVtx({p.x, p.y}, uv, packed(gradient_at(g, p.y)));
  for (int i = 0; i < n; ++i) {
    list->PrimWriteIdx(first);
    list->PrimWriteIdx(static_cast<ImDrawIdx>(first + 1 + i));
    // The outline doesn't repeat its first point, so the modulo closes the fan: with 44 points the
    // last triangle ends on first + 1.
    list->PrimWriteIdx(static_cast<ImDrawIdx>(first + 1 + (i + 1) % n));
  }
}

void light_strip(ImDrawList* list, const IntroShape& s) {
  if (s.colour.a == 0) return;
  const float middle = (s.rect.left + s.rect.right) / 2;
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  const ImU32 lit = packed(s.colour), clear = clear_of(s.colour);
  list->PrimReserve(12, 6);
  const auto first = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  // Ordered in a zigzag, so that any three neighbours form a triangle: 0-1-2 and 1-2-3 fill the
  // left half, 2-3-4 and 3-4-5 the right.
  const std::array<std::pair<ImVec2, ImU32>, 6> vertices{{
      {{s.rect.left, s.rect.top}, clear},
      {{s.rect.left, s.rect.bottom}, clear},
      {{middle, s.rect.top}, lit},
      {{middle, s.rect.bottom}, lit},
      {{s.rect.right, s.rect.top}, clear},
      {{s.rect.right, s.rect.bottom}, clear},
  }};
  for (const auto& [at, colour] : vertices) list->PrimWriteVtx(at, uv, colour);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) list->PrimWriteIdx(static_cast<ImDrawIdx>(first + i + k));
  }
}

}  // namespace

bool any_press(const window::Input& input) {
  for (const window::Event& event : input.events) {
    if (const auto* key = std::get_if<window::KeyEvent>(&event)) {
      // Releases and the repeats of a held key don't count.
      if (key->pressed && !key->repeat) return true;
    } else if (const auto* button = std::get_if<window::PointerPressed>(&event)) {
      if (button->pressed) return true;
    }
  }
  return false;
}

void paint_intro(const IntroFrame& frame, const look::Fonts& fonts) {
  ImDrawList* list = ImGui::GetForegroundDrawList();
  // Later shapes cover earlier ones, so the model's order must be kept.
  for (const IntroShape& s : frame.shapes) {
    switch (s.kind) {
      case Kind::Fill:
        if (s.colour.a > 0) {
          list->AddRectFilled({s.rect.left, s.rect.top}, {s.rect.right, s.rect.bottom},
                              packed(s.colour));
        }
        break;
      case Kind::Glow:
        glow_disc(list, s.centre, s.radius, s.colour);
        break;
      case Kind::Streak:
        list->AddLine({s.from.x, s.from.y}, {s.to.x, s.to.y}, packed(s.colour), s.width);
        break;
      case Kind::Shadow:
        if (s.colour.a > 0) {
          // The opacity comes back out of the alpha byte, 89 giving about 0.35. The horizontal
          // offset and the other three radii aren't used.
          draw::soft_shadow(
              list,
              {s.rect, s.radii.top_left, s.offset.y, s.blur, static_cast<float>(s.colour.a) / 255},
              Colour{0, 0, 0});
        }
        break;
      case Kind::Gradient:
        gradient_rect(list, s);
        break;
      case Kind::Strip:
        light_strip(list, s);
        break;
      case Kind::Dot:
        if (s.colour.a > 0)
          list->AddCircleFilled({s.centre.x, s.centre.y}, s.radius, packed(s.colour), 32);
        break;
      case Kind::Title: {
        const draw::LaidText text =
            draw::lay_out(fonts, look::Family::Serif, s.size, 0, "Quillmere", straight(s.colour));
        text.paint(list, {s.centre.x - text.width / 2, s.centre.y - text.height / 2});
        break;
      }
    }
  }
}

bool draw_intro(IntroState& state, window::Frame& frame, const look::Fonts& fonts) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const IntroFrame shapes = intro_frame(state, frame.time, any_press(frame.input), size.x, size.y);
  // Leaving here also skips the repaint request, so a finished intro no longer drives new frames.
  if (!shapes.goes_on) return false;
  // The cover: above everything, taking clicks while the picture builds, else only watching.
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing;
  // Without inputs the cover lets clicks through to the windows beneath while the picture fades.
  if (!shapes.takes_clicks) flags |= ImGuiWindowFlags_NoInputs;
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(size);
  ImGui::Begin("intro", nullptr, flags);
  // Repeated in each frame, since another window may have come to the front in the meantime.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  paint_intro(shapes, fonts);
  // The picture moves with time alone, so the next frame can't wait for input.
  frame.request_repaint();
  return true;
}

}  // namespace qm::viewer
