#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/result.hpp"

namespace qm::screen {

// X's 32-bit pixels (blue, green, red, unused) to red, green, blue, alpha 255.
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Scales a tightly packed 4-byte-a-pixel picture with a bilinear filter (SIMD), treating the
// four channels alike (alpha is not premultiplied). `dst` holds width × height × 4 bytes.
Result<void> scale_rgba(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                        std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height);

// The same for the destination rows [first_row, first_row + rows) only, giving exactly the
// pixels the whole scaling gives there; the other rows of `dst` are left alone.
Result<void> scale_rgba_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                             std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height,
                             std::uint32_t first_row, std::uint32_t rows);

// Drops the fourth byte of every pixel: RGBA to RGB, both tightly packed.
void rgba_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height);
// X's 32-bit pixels to RGB, both tightly packed.
void bgrx_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height);

}  // namespace qm::screen
