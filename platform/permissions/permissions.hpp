#pragma once

namespace qm::permissions {

// Whether this program may capture the screen now: on X11, whether the X display opens.
// Never asks the user.
bool screen();

}  // namespace qm::permissions
