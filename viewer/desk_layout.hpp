#pragma once

// Where the desk puts things: the bar, the panes of two computers side by side and the
// divider between them, each computer's label, memory banner and picture, and the picture's
// flight between its card and the desk when the focus changes.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"

namespace qm::viewer {

inline constexpr float kDeskBarHeight = 48;
inline constexpr float kDividerWidth = 10;
inline constexpr float kMinSplitRatio = 0.2f, kMaxSplitRatio = 0.8f;
inline constexpr float kLabelStripHeight = 30;
inline constexpr float kBannerHeight = 52;
inline constexpr double kTransitionSeconds = 0.2;

// The desk's colours in straight alpha, as the toolkit blends them. The two shades are
// designed as premultiplied values: the file-drop veil and the caption shade (the kit's) are
// the desk background at 75 % and 82 %.
inline constexpr draw::Colour kDeskBackground{13, 20, 40};
inline constexpr draw::Colour kDarkInk{17, 30, 62};
inline constexpr draw::Colour kPaleInk{176, 188, 214};
inline constexpr draw::Colour kSlate{38, 48, 78};
inline constexpr draw::Colour kRaisedSlate{58, 70, 106};
inline constexpr draw::Colour kFileDropVeil = draw::unpremultiply({10, 15, 30, 191});
inline constexpr draw::Colour kCaptionShade = draw::kCaptionShade;
inline constexpr draw::Colour kAmber{255, 205, 92};

// Everything below the bar; the whole window in full screen, where there is no bar.
draw::Rect desk_area(const draw::Rect& window, bool fullscreen);

// The largest picture of w by h that fits the area, centred; the area itself when there is
// no picture.
draw::Rect fit_picture(const draw::Rect& area, float w, float h);

struct SplitPanes {
  draw::Rect left, divider, right;
};
// The desk cut at left + round(ratio × width), the divider strip centred on the cut.
SplitPanes split_panes(const draw::Rect& desk, float ratio);
// The ratio that dragging the divider to x sets, kept between 20 % and 80 %.
float divider_ratio(float x, const draw::Rect& desk);

// The computer's area inside its pane: below the label strip (side by side) and below the
// memory banner when one is shown.
draw::Rect computer_area(const draw::Rect& pane, bool side_by_side, bool banner);
// The memory banner's band across the top of the area under the label strip.
draw::Rect banner_band(const draw::Rect& pane, bool side_by_side);

// A computer's name label in its strip, for a name of the given text size.
struct LabelPill {
  draw::Rect pill;
  float rounding = 0;
  draw::Point dot;
  float dot_radius = 5;
  draw::Point text;  // top left of the name
};
LabelPill label_pill(const draw::Rect& strip, float text_width, float text_height);

// The "Pair again" button under a computer's status caption.
draw::Rect pair_again_button(const draw::Rect& area);

// The pane under the pointer whose computer should take the keyboard: side by side, with no
// mouse button held and no dialog open, the keyboard follows the mouse.
struct Pane {
  draw::Rect rect;
  std::size_t computer = 0;
};
std::optional<std::size_t> pane_to_focus(const std::vector<Pane>& panes,
                                         std::optional<std::pair<float, float>> pointer,
                                         std::size_t focused, bool split_shown, bool buttons_held,
                                         bool dialog_open);

// One frame of the picture's flight between its card on the computers page and its place
// on the desk; nothing once it has ended or when there is nothing to fly.
struct TransitionFrame {
  draw::Rect picture;
  std::optional<draw::Colour> backdrop;  // straight alpha, zoom-in only
};
std::optional<TransitionFrame> transition_frame(double seconds, bool zoom_in,
                                                const draw::Rect& card, float texture_width,
                                                float texture_height, const draw::Rect& desk);

}  // namespace qm::viewer
