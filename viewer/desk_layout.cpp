/*
 * Computes the desk's rectangles, the pane that takes focus and the frames of the zoom, purely
 * from the arguments. No state is kept, so the functions can be called in any order and as often
 * as needed. Panes come from cutting a desk rectangle, and each pane is then divided from the top
 * down into label strip, banner and picture area. The zoom reuses fit_picture for its card end.
 */
#include "viewer/desk_layout.hpp"

#include <algorithm>
#include <cmath>

namespace qm::viewer {

namespace {

// All four edges count as inside, so a point on an edge shared by two rectangles is in both;
// pane_to_focus then takes the first match in its list.
bool inside(const draw::Rect& r, float x, float y) {
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

draw::Rect lerp(const draw::Rect& a, const draw::Rect& b, float e) {
  auto mix = [e](float p, float q) { return p + (q - p) * e; };
  return {mix(a.left, b.left), mix(a.top, b.top), mix(a.right, b.right), mix(a.bottom, b.bottom)};
}

std::uint8_t scaled(std::uint8_t channel, float e) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(channel * e), 0L, 255L));
}

}  // namespace

draw::Rect desk_area(const draw::Rect& window, bool fullscreen) {
  if (fullscreen) return window;
  return {window.left, std::min(window.top + kDeskBarHeight, window.bottom), window.right,
          window.bottom};
}

draw::Rect fit_picture(const draw::Rect& area, float w, float h) {
  // Written as a negated comparison so that NaN takes this path along with zero and negative
  // sizes.
  if (!(w > 0) || !(h > 0)) return area;
  // A 1600 by 900 picture in an 800 by 600 area gives sx 0.5 and sy about 0.67, so the width is
  // 800, the height 450, and 75 is left free above and below.
  const float sx = area.width() / w, sy = area.height() / h;
  // The side that limits the scale is the area's own, exactly.
  const float width = sx <= sy ? area.width() : w * sy;
  const float height = sx <= sy ? h * sx : area.height();
  const float left = area.left + (area.width() - width) / 2;
  const float top = area.top + (area.height() - height) / 2;
  return {left, top, left + width, top + height};
}

SplitPanes split_panes(const draw::Rect& desk, float ratio) {
  // Rounding keeps the cut a whole distance from the left edge. A desk from 0 to 1001 at ratio 0.5
  // is cut at 501, so the divider covers 496 to 506.
  const float cut = desk.left + std::round(ratio * desk.width());
  const float half = kDividerWidth / 2;
  return {{desk.left, desk.top, cut - half, desk.bottom},
          {cut - half, desk.top, cut + half, desk.bottom},
          {cut + half, desk.top, desk.right, desk.bottom}};
}

float divider_ratio(float x, const draw::Rect& desk) {
  if (!(desk.width() > 0)) return 0.5f;
  return std::clamp((x - desk.left) / desk.width(), kMinSplitRatio, kMaxSplitRatio);
}

draw::Rect banner_band(const draw::Rect& pane, bool side_by_side) {
  const float top = pane.top + (side_by_side ? kLabelStripHeight : 0);
  return {pane.left, top, pane.right, top + kBannerHeight};
}

// Adds the same heights as banner_band, so the picture starts exactly where the banner ends;
// change the two together.
draw::Rect computer_area(const draw::Rect& pane, bool side_by_side, bool banner) {
  draw::Rect area = pane;
  if (side_by_side) area.top += kLabelStripHeight;
  if (banner) area.top += kBannerHeight;
  // A pane too short for its strips gives an empty area at its bottom edge instead of a negative
  // height: 60 high with strip and banner would start at 82 and is held at 60.
  area.top = std::min(area.top, area.bottom);
  return area;
}

LabelPill label_pill(const draw::Rect& strip, float text_width, float text_height) {
  // The 44 is the 28 before the text plus 16 after it. The dot, centred 15 in with radius 5, spans
  // 10 to 20 and leaves 8 before the name.
  const float w = text_width + 44, h = text_height + 8;
  const float cx = (strip.left + strip.right) / 2, cy = (strip.top + strip.bottom) / 2;
  LabelPill out;
  out.pill = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  out.rounding = std::min(std::round(h / 2), 255.f);
  out.dot = {out.pill.left + 15, cy};
  out.text = {out.pill.left + 28, cy - text_height / 2};
  return out;
}

draw::Rect pair_again_button(const draw::Rect& area) {
  const float cx = (area.left + area.right) / 2, cy = (area.top + area.bottom) / 2 + 84;
  return {cx - 70, cy - 20, cx + 70, cy + 20};
}

std::optional<std::size_t> pane_to_focus(const std::vector<Pane>& panes,
                                         std::optional<std::pair<float, float>> pointer,
                                         std::size_t focused, bool split_shown, bool buttons_held,
                                         bool dialog_open) {
  if (!pointer || !split_shown || buttons_held || dialog_open) return std::nullopt;
  for (const Pane& pane : panes) {
    // The pane that already has the focus is passed over, so a pointer resting in it asks for no
    // change.
    if (pane.computer != focused && inside(pane.rect, pointer->first, pointer->second)) {
      return pane.computer;
    }
  }
  return std::nullopt;
}

std::optional<TransitionFrame> transition_frame(double seconds, bool zoom_in,
                                                const draw::Rect& card, float texture_width,
                                                float texture_height, const draw::Rect& desk) {
  const double t = seconds / kTransitionSeconds;
  if (!(t < 1) || !(texture_width > 0) || !(texture_height > 0) || card.width() < 1 ||
      card.height() < 1) {
    return std::nullopt;
  }
  // The flight starts fast and settles slowly: halfway through the time, left is 0.5 and e is 1 -
  // 0.125 = 0.875. A negative time is held at the start.
  const double left = 1 - std::max(t, 0.0);
  const auto e = static_cast<float>(1 - left * left * left);
  const draw::Rect on_card = fit_picture(card, texture_width, texture_height);
  TransitionFrame frame;
  if (zoom_in) {
    frame.picture = lerp(on_card, desk, e);
    // The backdrop fades in as a premultiplied colour; the toolkit blends straight alpha.
    const draw::Colour b = kDeskBackground;
    // All four channels shrink by the same e, which keeps the colour validly premultiplied, before
    // it is turned back into straight alpha.
    frame.backdrop =
        draw::unpremultiply({scaled(b.r, e), scaled(b.g, e), scaled(b.b, e), scaled(b.a, e)});
  } else {
    frame.picture = lerp(desk, on_card, e);
  }
  return frame;
}

}  // namespace qm::viewer
