#pragma once

namespace qm::permissions {

// Whether this program may inject keyboard and mouse events now: on X11, whether the X
// display opens and offers the XTEST extension. Never asks the user; there is no prompt.
bool control();

}  // namespace qm::permissions
