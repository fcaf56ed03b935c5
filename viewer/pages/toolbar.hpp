#pragma once

// The desk's top bar after "Your desk": the buttons that act on the session with the focused
// computer, from the right end, and one tab per saved computer in the width they leave.

#include <cstddef>
#include <string>

#include "viewer/app/app.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/pages/toolbar_buttons.hpp"

namespace qm::viewer {

// A button of the desk's bars: slate, raised slate while hovered or pressed, a slate outline
// and white text. True when clicked.
bool desk_button(draw::Ui& ui, const std::string& text, float width = 0, float height = 0);

// What the toolbar reads: from the application state and, under its lock, from the focused
// computer's connection.
ToolbarFacts toolbar_facts(ViewerApp& app, std::size_t focused);

// The buttons and the tabs in `row`; clicks act at once.
void session_toolbar(ViewerApp& app, draw::Ui& ui, std::size_t focused, const draw::Rect& row);
// The tabs, one per saved computer, left to right in `strip`, scrolling sideways when they do
// not fit.
void computer_tab(ViewerApp& app, draw::Ui& ui, const draw::Rect& strip, std::size_t focused);

}  // namespace qm::viewer
