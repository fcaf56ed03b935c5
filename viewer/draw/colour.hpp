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
// The straight-alpha form of a premultiplied colour.
Colour unpremultiply(Colour premultiplied);

inline constexpr Colour kInk{17, 30, 62};
inline constexpr Colour kMuted{66, 84, 118};
inline constexpr Colour kFocus{47, 75, 224};
inline constexpr Colour kBoxFill{234, 241, 250};
inline constexpr Colour kSwitchOff{150, 166, 192};
inline constexpr Colour kSwitchOn{22, 138, 88};
inline constexpr Colour kScreenDark{13, 20, 40};
inline constexpr Colour kWhite{255, 255, 255};

}  // namespace qm::draw
