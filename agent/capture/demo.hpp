#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/capture/demo_clock.hpp"
#include "agent/capture/source.hpp"

namespace qm::capture {

inline constexpr std::uint32_t demo_width = 2880;
inline constexpr std::uint32_t demo_height = 1800;

// The demo desktop: menu bar, a window with lines of text; purple behind display 2, else blue.
Frame paint_demo_base(std::optional<std::uint32_t> display);
// Scene 1 (a light document page, red marker) or scene 2 (a dark page, blue marker).
Frame draw_demo_scene(int n);

std::unique_ptr<Source::Feed> make_demo_feed(std::uint32_t fps,
                                             std::optional<std::uint32_t> display,
                                             DemoSettings settings);

}  // namespace qm::capture
