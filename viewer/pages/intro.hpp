// The title animation over the whole window, painted from its model.
#pragma once

#include "platform/window/window.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/pages/intro_model.hpp"

namespace qm::viewer {

// Whether a mouse button or a key went down in this frame.
bool any_press(const window::Input& input);

// Draws one frame of the intro over everything and asks for the next; false once it has
// ended (nothing is drawn then).
bool draw_intro(IntroState& state, window::Frame& frame, const look::Fonts& fonts);

// Paints the shapes of one frame on the toolkit's foreground layer (for benchmarks and
// tests that draw the model without the cover).
void paint_intro(const IntroFrame& frame, const look::Fonts& fonts);

}  // namespace qm::viewer
