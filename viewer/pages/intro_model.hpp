// The title animation as a pure model: times, its state and the window's size go in; the
// shapes to paint come out, so every moment of it can be checked without a window.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"

namespace qm::viewer {

// The intro's state, owned by the application state.
struct IntroState {
  std::optional<double> start;    // the input time of the first frame drawn
  std::optional<double> closing;  // when a press began the fade-out
  std::optional<float> frozen;    // --intro: always drawn at this moment
  std::shared_ptr<std::atomic<bool>> reduce_motion;
};

// One shape of a frame, in screen points. Every colour is premultiplied by its opacity
// (each channel, alpha included); the painter hands them to the toolkit in straight alpha.
struct IntroShape {
  enum class Kind {
    Fill,      // `rect`, square corners, in `colour`
    Glow,      // a soft disc at `centre` of `radius`, `colour` fading to nothing at its rim
    Streak,    // a line from `from` to `to`, `width` wide, in `colour`
    Shadow,    // a blurred shadow of `rect` with `radii.top_left`, moved by `offset`, `blur`
    Gradient,  // `rect` with `radii`, from `top` to `bottom` (straight) at `opacity`
    Strip,     // the light strip: `rect`, transparent at both ends, `colour` in the middle
    Dot,       // a filled circle at `centre` of `radius` in `colour`
    Title,     // "Quillmere" centred on `centre` at text size `size` in `colour`
  };
  Kind kind = Kind::Fill;
  draw::Rect rect;
  draw::Radii radii;
  draw::Point centre, from, to, offset;
  float radius = 0, width = 0, blur = 0, size = 0, opacity = 0;
  draw::Colour colour, top, bottom;
};

struct IntroFrame {
  bool goes_on = false;            // false: the intro has ended and nothing is drawn
  bool takes_clicks = false;       // the cover takes clicks; otherwise it only watches the pointer
  double t = 0;                    // the moment of the animation drawn
  std::vector<IntroShape> shapes;  // in painting order
};

inline constexpr double kIntroLength = 1.5;  // seconds
inline constexpr double kIntroExit = 1.08;   // the zoom and fade-out begin

// One frame at the window's input time `now` in a window w by h points. `pressed`: a mouse
// button or key went down in this frame. Sets the start on the first call and the closing
// time when the press is taken: only while the picture still builds (before the exit), with
// reduced motion off and not frozen, so a late press never snaps the zoom back.
IntroFrame intro_frame(IntroState& state, double now, bool pressed, float w, float h);

// Each channel of `c`, alpha included, times the opacity, rounded.
draw::Colour premultiplied(draw::Colour c, float opacity);
// The colour a straight-alpha toolkit needs to paint premultiplied `p`.
draw::Colour straight(draw::Colour p);

// The outline of a rounded rectangle as the gradient fan uses it: 11 points per corner, every
// 9°, from 180° at the top left clockwise on screen; each radius limited to half the smaller
// side.
std::vector<draw::Point> rounded_outline(const draw::Rect& rect, draw::Radii radii);
// The colour of a gradient vertex at height y: top mixed toward bottom in gamma space by its
// height within the rectangle, times the opacity (premultiplied).
draw::Colour gradient_at(const IntroShape& gradient, float y);

}  // namespace qm::viewer
