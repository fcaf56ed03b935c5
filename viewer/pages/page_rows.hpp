#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "viewer/draw/text.hpp"
#include "viewer/draw/ui.hpp"

namespace qm::viewer {

// The size a plain button with this label takes.
float plain_button_width(const draw::Ui& ui, std::string_view label);
float plain_button_height();

// A row as wide as the space left: texts stacked on the left, `spacing` apart, and one item of
// `right_width` by `right_height` aligned right, which `add_right` adds at the cursor; both
// centred on the row's height. Returns what `add_right` returned (a click).
bool aligned_row(draw::Ui& ui, const std::vector<draw::WrappedText>& left, float spacing,
                 float right_width, float right_height, const std::function<bool()>& add_right);

// How wide the texts on the left of such a row may be.
float left_of(float right_width);

}  // namespace qm::viewer
