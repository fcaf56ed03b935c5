// The first-run setup screen and the title bar's join group.
#pragma once

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::viewer {

class ViewerApp;

// The height of the floor band the setup screen stands its content on.
float setup_floor(bool welcome);

// The setup screen of the current step over the window area (the floor band is the
// window's own): the header, the subtitle and the step's content.
void setup_screen(draw::Ui& ui, ViewerApp& app, const draw::Rect& area);

// The header row: the app icon, the step's title and, at the right, the step buttons.
void setup_card(draw::Ui& ui, const draw::Rect& row, std::string_view title, ViewerApp& app,
                bool first_step);
// The step buttons, ending at `right`, vertically centred on `middle`.
void setup_buttons(draw::Ui& ui, ViewerApp& app, bool first_step, float right, float middle);

// The title bar's join group, ending at `right` and centred on `middle`: "Join a computer"
// and the sharing pill. Returns its left edge.
float join_card(draw::Ui& ui, ViewerApp& app, float right, float middle);

}  // namespace qm::viewer
