#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/window/image.hpp"
#include "protocol/result.hpp"

namespace qm::viewer {

// A picture of the window as 8-bit RGB, alpha dropped, rows top to bottom.
std::vector<std::uint8_t> to_rgb(const window::Image& image);

// Writes the picture as PNG, JPEG or TIFF, as the file name's extension (.png, .jpg or .jpeg,
// .tif or .tiff, in any letter case) says; any other extension is an error.
Result<void> save_screenshot(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& rgb, int width, int height);

}  // namespace qm::viewer
