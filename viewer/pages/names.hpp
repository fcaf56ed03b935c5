#pragma once

#include <string>
#include <string_view>

namespace qm::viewer {

// A name the other side chose (a computer's name from pairing, a nearby computer's, a
// display's, a newcomer's) as the window may draw it: without control characters, line
// breaks and the invisible or direction-changing characters that could make it pass for
// another name. Applied before a name is shortened for its place.
std::string visible_name(std::string_view name);

}  // namespace qm::viewer
