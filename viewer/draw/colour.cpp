/*
 * Fades and mixes colours in float, then brings each result back to a byte through one helper that
 * rounds and clamps, so a factor slightly outside 0 to 1 saturates a channel instead of wrapping
 * it.
 */
#include "viewer/draw/colour.hpp"

#include <algorithm>
#include <cmath>

namespace qm::draw {

namespace {

std::uint8_t channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

std::uint8_t lerp(std::uint8_t c, std::uint8_t d, float f) {
  return channel(static_cast<float>(c) + (static_cast<float>(d) - static_cast<float>(c)) * f);
}

}  // namespace

Colour Colour::at_opacity(float opacity) const {
  return {r, g, b, channel(static_cast<float>(a) * std::clamp(opacity, 0.f, 1.f))};
}

Colour mix(Colour c, Colour d, float f) {
  return {lerp(c.r, d.r, f), lerp(c.g, d.g, f), lerp(c.b, d.b, f), lerp(c.a, d.a, f)};
}

}  // namespace qm::draw
