#pragma once

// The Desk tab's list of computers: a laptop card for every saved computer and every nearby
// one not paired yet, rows standing on the floor line, shelves under the upper rows, or the
// invitation to join a first computer when there is none.

#include "viewer/app/app.hpp"
#include "viewer/draw/geometry.hpp"

namespace qm::viewer {

// Draws the page in `area` (its left, top and right edges) with the cards standing on the
// line `bottom`. Opening a card, pairing, waking and removing act on the state at once; after
// a removal the page draws nothing more in this frame, as the list changed under it.
void computers_page(ViewerApp& app, draw::Ui& ui, const draw::Rect& area, float bottom);

}  // namespace qm::viewer
