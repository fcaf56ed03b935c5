#pragma once

#include <string_view>

#include "platform/window/record.hpp"

struct ImRect;
typedef unsigned int ImGuiID;

namespace qm::draw {

// The record entry of the item just added to the toolkit under `id` in `box`: its place,
// whether it takes input, and this frame's output events (a click as reported by the
// caller; double and triple clicks and focus gained as the kit counts them).
window::Shown describe(window::Role role, std::string_view label, const ImRect& box, ImGuiID id,
                       bool clicked);

}  // namespace qm::draw
