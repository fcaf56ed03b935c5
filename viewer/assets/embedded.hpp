/*
 * Pairs each build-time byte array with its length and hands the two out together as a ByteView.
 * The arrays are declared without a bound, so sizeof cannot give their length here, and each
 * accessor must name the size constant that belongs to its own array.
 */
#pragma once

#include <cstddef>

#include "protocol/bytes.hpp"

// Files carried inside the program, generated at build time from viewer/fonts and
// viewer/assets.
namespace qm::embedded {
extern const unsigned char site_sans_420_ttf[];
extern const std::size_t site_sans_420_ttf_size;
extern const unsigned char site_sans_620_ttf[];
extern const std::size_t site_sans_620_ttf_size;
extern const unsigned char site_sans_760_ttf[];
extern const std::size_t site_sans_760_ttf_size;
extern const unsigned char site_serif_650_ttf[];
extern const std::size_t site_serif_650_ttf_size;
extern const unsigned char app_icon_png[];
extern const std::size_t app_icon_png_size;

inline ByteView sans_regular() {
  return {site_sans_420_ttf, site_sans_420_ttf_size};
}
inline ByteView sans_bold() {
  return {site_sans_620_ttf, site_sans_620_ttf_size};
}
inline ByteView sans_heavy() {
  return {site_sans_760_ttf, site_sans_760_ttf_size};
}
inline ByteView serif() {
  return {site_serif_650_ttf, site_serif_650_ttf_size};
}
inline ByteView app_icon() {
  return {app_icon_png, app_icon_png_size};
}
}  // namespace qm::embedded
