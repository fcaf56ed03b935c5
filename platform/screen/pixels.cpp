/*
 * Converts and scales tightly packed pictures, bgrx_to_rgba() with its own loop and the others
 * through libyuv. scale_rgba() is scale_rgba_rows() asked for every row, so both go through the
 * same checks. The conversions check nothing and rely on the caller for buffers that are large
 * enough.
 */
#include "platform/screen/pixels.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <limits>

namespace qm::screen {

void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t p;
    // Copying through memcpy puts no alignment demand on src. In hex, bytes 10 20 30 00 load as
    // 0x00302010, become 0xff102030 and are stored as 30 20 10 ff.
    std::memcpy(&p, src + i * 4, 4);
    // Little-endian word 0xXXRRGGBB -> bytes R, G, B, 255.
    std::uint32_t q = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
    std::memcpy(dst + i * 4, &q, 4);
  }
}

namespace {

Result<void> check_scale(std::uint32_t width, std::uint32_t height, std::uint32_t dst_width,
                         std::uint32_t dst_height) {
  // libyuv takes sizes and strides as int, and a stride is width * 4: the largest width let
  // through, 536870911, gives 2147483644, which still fits.
  constexpr std::uint32_t most = std::numeric_limits<int>::max() / 4;
  if (width == 0 || height == 0 || dst_width == 0 || dst_height == 0 || width > most ||
      dst_width > most || height > most || dst_height > most)
    return fail("picture size out of range for scaling");
  return {};
}

}  // namespace

Result<void> scale_rgba(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                        std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height) {
  return scale_rgba_rows(src, width, height, dst, dst_width, dst_height, 0, dst_height);
}

Result<void> scale_rgba_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                             std::uint8_t* dst, std::uint32_t dst_width, std::uint32_t dst_height,
                             std::uint32_t first_row, std::uint32_t rows) {
  QM_TRY(check_scale(width, height, dst_width, dst_height));
  // Subtracting can't wrap once first_row is known to be within the height, whereas first_row +
  // rows could. With a height of 100, first_row 90 allows at most 10 rows.
  if (first_row > dst_height || rows > dst_height - first_row)
    return fail("rows out of range for scaling");
  if (rows == 0) return {};
  // dst points at the whole picture, not at the band: the full sizes set the scale, and the clip
  // rectangle picks which rows are written.
  int status = libyuv::ARGBScaleClip(src, static_cast<int>(width * 4), static_cast<int>(width),
                                     static_cast<int>(height), dst, static_cast<int>(dst_width * 4),
                                     static_cast<int>(dst_width), static_cast<int>(dst_height), 0,
                                     static_cast<int>(first_row), static_cast<int>(dst_width),
                                     static_cast<int>(rows), libyuv::kFilterBilinear);
  if (status != 0) return fail("scaling failed");
  return {};
}

void rgba_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height) {
  // libyuv's names follow word order; in byte order this copies bytes 0..2 of each pixel.
  libyuv::ARGBToRGB24(src, static_cast<int>(width * 4), dst, static_cast<int>(width * 3),
                      static_cast<int>(width), static_cast<int>(height));
}

void bgrx_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height) {
  // Bytes 2, 1, 0 of each pixel: libyuv's ARGB to its RAW.
  libyuv::ARGBToRAW(src, static_cast<int>(width * 4), dst, static_cast<int>(width * 3),
                    static_cast<int>(width), static_cast<int>(height));
}

}  // namespace qm::screen
