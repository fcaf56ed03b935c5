/*
 * Computes what the title animation shows at a given moment, as a list of shapes from back to
 * front. intro_frame first settles the time t and an overall opacity from the start, a press,
 * reduced motion or a frozen moment, then derives the exit's zoom and fades from t. Space turns
 * the picture's fixed design coordinates into screen points, and the small builders fill in
 * shapes. The state carries nothing but the start and closing times from one frame to the next;
 * the rest is worked out afresh, so equal input gives equal shapes.
 */
#include "viewer/pages/intro_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm::viewer {
namespace {

using draw::Colour;
using draw::Point;
using draw::Radii;
using draw::Rect;
using Kind = IntroShape::Kind;

constexpr Colour kBackdrop{0x11, 0x1e, 0x3e};
constexpr Colour kGlow{0x22, 0x42, 0x7c};
constexpr Colour kStreak{0xc8, 0xe0, 0xff};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kStrip{0x96, 0xcd, 0xff};
constexpr Colour kLightGlow{0x96, 0xd2, 0xff};
constexpr Colour kLightOff{0x38, 0x54, 0x86};
constexpr Colour kLightOn{0xd6, 0xee, 0xff};

// A card's resting place in design units, its two gradient colours, and the fraction of its full
// size it starts at.
struct Card {
  Rect final;
  Colour top, bottom;
  float start_scale;
};
constexpr std::array<Card, 3> kCards{{
    {{180, 168, 670, 528}, {0xa0, 0xd0, 0xfa}, {0x80, 0xbc, 0xf6}, 0.42f},
    {{282, 270, 762, 632}, {0xe2, 0xf2, 0xfc}, {0xbe, 0xde, 0xf6}, 0.32f},
    {{385, 376, 848, 720}, {0x84, 0x9c, 0xbe}, {0x64, 0x7e, 0xa6}, 0.22f},
}};
constexpr std::array<float, 3> kLightX{470, 513, 557};

double clamp01(double x) {
  return std::clamp(x, 0.0, 1.0);
}
double frac(double x) {
  return x - std::floor(x);
}
// Clamps its input, as ease_out does, so callers can pass times before the start or after the end
// and get 0 or 1.
double smoothstep(double x) {
  x = clamp01(x);
  return x * x * (3 - 2 * x);
}
double ease_out(double x) {
  const double rest = 1 - clamp01(x);
  return 1 - rest * rest * rest;
}

// Design units to screen points for one frame.
struct Space {
  // The design point (513, 450) lands 64 units above the window's centre. That lift isn't
  // multiplied by the zoom, so the picture grows around a point that stays put.
  float cx, cy, unit, zoom;
  Point at(float x, float y) const {
    return {cx + (x - 513) * unit * zoom, cy + (y - 450) * unit * zoom - 64 * unit};
  }
  Rect rect(float x0, float y0, float x1, float y1) const {
    const Point a = at(x0, y0), b = at(x1, y1);
    return {a.x, a.y, b.x, b.y};
  }
  float length(float l) const { return l * unit * zoom; }
};

// A shadow's measures are whole screen points.
float whole(float value, float low, float high) {
  return std::clamp(std::round(value), low, high);
}

// The rectangle is passed on unmoved; the offset travels separately for the painter to apply.
IntroShape shadow(const Space& space, const Rect& rect, float radius, float offset_y, float blur,
                  float opacity) {
  IntroShape s;
  s.kind = Kind::Shadow;
  s.rect = rect;
  s.radii = Radii::all(whole(space.length(radius), 0, 255));
  s.offset = {0, whole(space.length(offset_y), -128, 127)};
  s.blur = whole(space.length(blur), 0, 255);
  s.colour = premultiplied(kBlack, opacity);
  return s;
}

// The two colours stay straight here, since gradient_at applies the opacity after mixing them.
IntroShape gradient(const Rect& rect, Radii radii, Colour top, Colour bottom, float opacity) {
  IntroShape s;
  s.kind = Kind::Gradient;
  s.rect = rect;
  s.radii = radii;
  s.top = top;
  s.bottom = bottom;
  s.opacity = opacity;
  return s;
}

IntroShape glow(Point centre, float radius, Colour colour) {
  IntroShape s;
  s.kind = Kind::Glow;
  s.centre = centre;
  s.radius = radius;
  s.colour = colour;
  return s;
}

}  // namespace

Colour premultiplied(Colour c, float opacity) {
  // Clamped so that a channel can't leave the range of a byte: 124 at opacity 0.5 becomes 62.
  const float o = std::clamp(opacity, 0.f, 1.f);
  const auto times = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::lround(static_cast<float>(v) * o));
  };
  return {times(c.r), times(c.g), times(c.b), times(c.a)};
}

Colour straight(Colour p) {
  return draw::unpremultiply(p);
}

std::vector<Point> rounded_outline(const Rect& rect, Radii radii) {
  const float most = std::min(rect.width(), rect.height()) / 2;
  struct Corner {
    float radius, x, y, from;
  };
  const std::array<Corner, 4> corners{{
      {radii.top_left, rect.left, rect.top, 180},
      {radii.top_right, rect.right, rect.top, 270},
      {radii.bottom_right, rect.right, rect.bottom, 0},
      {radii.bottom_left, rect.left, rect.bottom, 90},
  }};
  std::vector<Point> points;
  points.reserve(44);
  for (const Corner& c : corners) {
    // A radius of 0 puts a corner's 11 points in one place, so the outline has 44 points whatever
    // the radii.
    const float r = std::clamp(c.radius, 0.f, most);
    // The arc's centre lies inward from the corner. The comparison is exact because x was copied
    // from the rectangle's own edge.
    const float cx = c.x == rect.left ? c.x + r : c.x - r;
    const float cy = c.y == rect.top ? c.y + r : c.y - r;
    for (int i = 0; i <= 10; ++i) {
      const double angle = (c.from + 9.0 * i) * M_PI / 180;
      points.push_back({cx + r * static_cast<float>(std::cos(angle)),
                        cy + r * static_cast<float>(std::sin(angle))});
    }
  }
  return points;
}

// A rectangle with no height takes the top colour, which avoids dividing by zero.
Colour gradient_at(const IntroShape& g, float y) {
  const float f =
      g.rect.height() > 0 ? std::clamp((y - g.rect.top) / g.rect.height(), 0.f, 1.f) : 0.f;
  return premultiplied(draw::mix(g.top, g.bottom, f), g.opacity);
}

IntroFrame intro_frame(IntroState& state, double now, bool pressed, float w, float h) {
  IntroFrame frame;
  if (!state.start) state.start = now;
  // A frozen moment overrides reduced motion, and a null pointer counts as motion allowed.
  const bool still =
      state.reduce_motion && state.reduce_motion->load(std::memory_order_relaxed) && !state.frozen;
  double t = state.frozen ? static_cast<double>(*state.frozen) : now - *state.start;
  double a = 1;
  if (state.closing) {
    // Time stops at the exit, so the zoom never begins during this fade. The opacity falls by 4 a
    // second: 0.6 after 0.1 s, gone after 0.25 s.
    t = std::min(t, kIntroExit);
    a = 1 - 4 * (now - *state.closing);
    if (a <= 0) return frame;
    a = std::min(a, 1.0);
  } else if (still) {
    // Reduced motion shows the picture as it stands at the exit, holds it for 0.1 s and fades it
    // by 0.35 s.
    t = kIntroExit;
    a = 1 - 4 * std::max(0.0, now - *state.start - 0.1);
    if (a <= 0) return frame;
    a = std::min(a, 1.0);
  } else if (!state.frozen && t >= kIntroLength) {
    return frame;
  }
  frame.goes_on = true;
  frame.t = t;
  // A press counts only while the picture still builds and the cover takes clicks.
  const bool may_skip = !state.closing && !state.frozen && !still && t < kIntroExit;
  frame.takes_clicks = may_skip;
  // The opacity for this frame is already settled, so the fade begins with the next one.
  if (may_skip && pressed) state.closing = now;

  // The exit's progress: 0 until 1.08 s, 0.5 at 1.29 s, 1 at 1.5 s. Its square in the zoom gives a
  // gentle start, 1.8 times at the midpoint and 4.2 at the end.
  const double p = clamp01((t - kIntroExit) / (kIntroLength - kIntroExit));
  const Space space{w / 2, h / 2, 0.42f * std::min(w, h) / 1024,
                    static_cast<float>(1 + 3.2 * p * p)};
  // The backdrop holds until p = 0.2 and fades to the end, while the picture's opacity c goes from
  // p = 0.05 to 0.6, so the picture is gone first.
  const float backdrop = static_cast<float>(a * (1 - smoothstep((p - 0.2) / 0.8)));
  const double c = a * (1 - smoothstep((p - 0.05) / 0.55));
  std::vector<IntroShape>& out = frame.shapes;

  IntroShape fill;
  fill.kind = Kind::Fill;
  fill.rect = {0, 0, w, h};
  fill.colour = premultiplied(kBackdrop, backdrop);
  out.push_back(fill);
  out.push_back(
      glow({space.cx, space.cy}, 0.55f * std::max(w, h), premultiplied(kGlow, 0.7f * backdrop)));

  const double reach = 0.5 * std::hypot(w, h);
  // Multiples of fixed constants, reduced to their fractions, give the streaks differing
  // distances, brightness and widths without a random source, so a moment can be drawn again
  // exactly.
  for (int i = 0; i < 40; ++i) {
    const double d = frac(0.618034 * i) * 0.55 + 0.08 + 0.32 * t;
    // Streaks near the centre stay dark until d passes about 0.114: streak 0 starts at d = 0.08
    // and appears after roughly 0.11 s.
    const double b = (frac(0.37 * i) * 0.3 + 0.22) * clamp01(2.2 * d - 0.25) * c;
    if (b <= 0) continue;
    const double angle = 2.399963 * i;
    const double dx = std::cos(angle), dy = std::sin(angle);
    // Squaring makes streaks speed up and lengthen outward: from 0.221 to 0.25 of the reach at d =
    // 0.5, from 0.941 to 1 at d = 1. The maximum comes before the square, which would turn a
    // negative distance positive.
    const double inner = std::pow(std::max(d - 0.03, 0.0), 2) * reach, outer = d * d * reach;
    IntroShape streak;
    streak.kind = Kind::Streak;
    streak.from = {space.cx + static_cast<float>(dx * inner),
                   space.cy + static_cast<float>(dy * inner)};
    streak.to = {space.cx + static_cast<float>(dx * outer),
                 space.cy + static_cast<float>(dy * outer)};
    streak.width = static_cast<float>(frac(0.73 * i) * 1.2 + 1);
    streak.colour = premultiplied(kStreak, static_cast<float>(b));
    out.push_back(streak);
  }

  // The slab fades in while rising 40 units, done at 0.4 s; halfway there, e is 0.875 and 5 units
  // remain.
  const double e = ease_out(t / 0.4);
  const float slab = static_cast<float>(e * c);
  const float rise = static_cast<float>(40 * (1 - e));
  const Rect slab_rect = space.rect(138, 585 + rise, 888, 860 + rise);
  out.push_back(shadow(space, slab_rect, 96, 26, 60, 0.35f * slab));
  out.push_back(gradient(slab_rect, Radii::all(space.length(96)), {0x20, 0x42, 0x7e},
                         {0x10, 0x28, 0x5c}, slab));
  out.push_back(gradient(space.rect(160, 598 + rise, 866, 776 + rise), Radii::all(space.length(84)),
                         {0x0a, 0x1a, 0x3e}, {0x14, 0x2e, 0x64}, slab));

  for (std::size_t i = 0; i < kCards.size(); ++i) {
    const Card& card = kCards[i];
    const double drop = clamp01(2 * (t - (0.4 + 0.13 * static_cast<double>(i))));
    // A damped swing from 0 to about 1. At drop = 0.4 it reaches 1.1, so a card that began 150
    // units too high dips 15 units below its place before settling.
    const double q = drop > 0 ? 1 - std::cos(6 * drop) * std::exp(-5 * drop) : 0;
    // Growth and sideways movement run on their own clock, 0.06 s apart per card. The opacity is
    // full once m reaches 0.4.
    const double m = ease_out((t - 0.06 * static_cast<double>(i)) / 0.48);
    const float opacity = static_cast<float>(clamp01(2.5 * m) * c);
    if (opacity <= 0) continue;
    const float scale = static_cast<float>(card.start_scale + (1 - card.start_scale) * m);
    const float fx = (card.final.left + card.final.right) / 2;
    const float fy = (card.final.top + card.final.bottom) / 2;
    const float x = static_cast<float>(513 + (fx - 513) * m);
    const float y = static_cast<float>(380 + (fy - 380) * m - 150 * (1 - q));
    const float half_w = card.final.width() * scale / 2, half_h = card.final.height() * scale / 2;
    const Rect rect = space.rect(x - half_w, y - half_h, x + half_w, y + half_h);
    const float radius = 42 * scale;
    out.push_back(shadow(space, rect, radius, 18, 48, 0.28f * opacity));
    out.push_back(gradient(rect, Radii::all(space.length(radius)), card.top, card.bottom, opacity));
  }

  // Shares the slab's bottom edge and corner radius so that the two outlines coincide; its top
  // corners are square.
  out.push_back(gradient(space.rect(138, 768 + rise, 888, 860 + rise),
                         Radii::top_bottom(0, space.length(96)), {0x28, 0x54, 0xa0},
                         {0x14, 0x30, 0x6a}, slab));
  IntroShape strip;
  strip.kind = Kind::Strip;
  strip.rect = space.rect(240, 766 + rise, 786, 773 + rise);
  strip.colour = premultiplied(kStrip, 0.85f * slab);
  out.push_back(strip);

  for (std::size_t j = 0; j < kLightX.size(); ++j) {
    // Each light starts 0.13 s after its card begins to drop, at drop = 0.26, where the swing
    // first comes to about 1. The dot is drawn even while unlit, in the off colour.
    const float on =
        static_cast<float>(clamp01((t - (0.53 + 0.13 * static_cast<double>(j))) / 0.12));
    const Point centre = space.at(kLightX[j], 740 + rise);
    out.push_back(glow(centre, space.length(30), premultiplied(kLightGlow, 0.55f * on * slab)));
    IntroShape dot;
    dot.kind = Kind::Dot;
    dot.centre = centre;
    dot.radius = space.length(7.5f);
    dot.colour = premultiplied(draw::mix(kLightOff, kLightOn, on), slab);
    out.push_back(dot);
  }

  const float title = static_cast<float>(ease_out((t - 0.62) / 0.3) * c);
  if (title > 0) {
    IntroShape text;
    text.kind = Kind::Title;
    // The title rises 18 units as it appears. Its opacity includes c, so it sinks again while
    // fading out.
    text.centre = space.at(513, 968 + 18 * (1 - title));
    text.size = space.length(92);
    text.colour = premultiplied(draw::kWhite, 0.94f * title);
    out.push_back(text);
  }
  return frame;
}

}  // namespace qm::viewer
