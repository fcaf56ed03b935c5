#pragma once

#include "platform/window/handle.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::viewer {

class ViewerApp;

// What the permissions card says where the desktop has no prompt to offer.
inline constexpr const char* kPermissionsTitle = "What sharing needs";
inline constexpr const char* kNoScreen =
    "Quillmere can't open this computer's X display, so others can't see this screen.";
inline constexpr const char* kNoControl =
    "The X server lacks the XTEST extension, so others can't control this computer.";

// The permissions card's content: a check for each permission held, and for each one missing
// what it is and, where the desktop can ask, the prompt or its settings; the offer to reopen
// once the screen was asked for.
void permissions_card(ViewerApp& app, draw::Ui& ui);

// Starts the program again once this copy has ended, then quits this copy; a failure becomes
// the notice and the program keeps running.
void reopen(ViewerApp& app, const window::Handle& window);

}  // namespace qm::viewer
