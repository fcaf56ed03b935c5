#pragma once

#include <string>

#include "agent/people.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::viewer {

class ViewerApp;

// The Share tab in the area (its bottom edge unused) with the floor line `bottom`: this
// computer's picture with its code, and beside it the scrolling column of `share_page`.
void share_panel(ViewerApp& app, draw::Ui& ui, const draw::Rect& area, float bottom);

// The column of section cards: one that turns sharing on while it is off; otherwise what the
// desktop still lacks (alone during the setup's sharing step), the phone's code, browser
// access, the guest code, the people who can connect and the settings. Every control acts at
// once; a failure becomes the notice.
void share_page(ViewerApp& app, draw::Ui& ui);

// The line under a person's name in the list of who can connect.
std::string presence_text(const agent::Person& person);

}  // namespace qm::viewer
