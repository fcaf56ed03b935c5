#pragma once

#include <cstdint>

namespace qm::draw {

// A colour in gamma-encoded sRGB with straight (not premultiplied) alpha, as the window's
// toolkit blends it.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;

  // The toolkit's packed form.
  std::uint32_t packed() const {
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
           static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(a) << 24;
  }
  // The same colour at an opacity from 0 to 1.
  Colour at_opacity(float opacity) const;
};

// c mixed toward d by f: each channel, alpha included, c + (d - c) * f, rounded.
Colour mix(Colour c, Colour d, float f);
// The straight-alpha form of a premultiplied colour, each channel rounded.
constexpr Colour unpremultiply(Colour p) {
  if (p.a == 0) return {0, 0, 0, 0};
  const auto straight = [&](std::uint8_t c) {
    const unsigned value = (c * 255u + p.a / 2u) / p.a;
    return static_cast<std::uint8_t>(value > 255u ? 255u : value);
  };
  return {straight(p.r), straight(p.g), straight(p.b), p.a};
}

inline constexpr Colour kInk{17, 30, 62};
inline constexpr Colour kMuted{66, 84, 118};
inline constexpr Colour kFocus{47, 75, 224};
inline constexpr Colour kBoxFill{234, 241, 250};
inline constexpr Colour kSwitchOff{150, 166, 192};
inline constexpr Colour kSwitchOn{22, 138, 88};
inline constexpr Colour kScreenDark{13, 20, 40};
inline constexpr Colour kWhite{255, 255, 255};

// The pages' colours besides the kit's own.
inline constexpr Colour kSeparator{214, 224, 236};      // separators, options hover
inline constexpr Colour kCaptionDetail{176, 188, 214};  // a caption's detail, pale tab ink
inline constexpr Colour kFaded{176, 190, 210};          // what an unconnected computer fades to
inline constexpr Colour kWindowBackground{190, 216, 244};
inline constexpr Colour kFloorBand{250, 252, 255};  // shelves and the setup floor
inline constexpr Colour kFloorLine{160, 188, 220};  // their edges, the outer key cap
inline constexpr Colour kKeyTop{238, 244, 251};     // the inner key cap
inline constexpr Colour kAlert{190, 32, 62};        // red status dot, error lines
inline constexpr Colour kGood{22, 138, 88};         // green status dot, granted check
// The two shades are given as the toolkit stores them, premultiplied.
inline constexpr Colour kCaptionShade = unpremultiply({11, 16, 33, 209});  // under a caption
inline constexpr Colour kPillShade = unpremultiply({12, 18, 37, 235});     // the banner pill

}  // namespace qm::draw
