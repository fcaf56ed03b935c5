#pragma once

#include <array>

#include "viewer/draw/colour.hpp"

struct ImGuiStyle;

namespace qm::look {

// The window's clear colour (under everything drawn): 8/255 grey at alpha 180/255.
inline constexpr std::array<float, 4> kClearColour{8 / 255.f, 8 / 255.f, 8 / 255.f, 180 / 255.f};

inline constexpr draw::Colour kOutline{214, 224, 236};
inline constexpr draw::Colour kWidgetFill{255, 255, 255};
inline constexpr draw::Colour kWidgetActiveFill{232, 240, 250};
inline constexpr draw::Colour kSelection{47, 75, 224};
inline constexpr draw::Colour kSelectionFill{47, 75, 224, 46};
inline constexpr draw::Colour kLink{47, 75, 224};
inline constexpr draw::Colour kWindowFill{255, 255, 255};
inline constexpr draw::Colour kPanelFill{190, 216, 244};

// The light style with the program's spacing, colours and corner radii.
void apply_style(ImGuiStyle& style);

}  // namespace qm::look
