#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.hpp"

struct ImFont;

namespace qm::look {

// The font families every page uses. Each is an ordered list of faces: a glyph missing
// from the first face comes from the next.
enum class Family { Proportional, Bold, Heavy, Serif };

struct TextStyle {
  float size;
  Family family;
};
inline constexpr TextStyle kSmall{13, Family::Proportional};
inline constexpr TextStyle kBody{15, Family::Proportional};
inline constexpr TextStyle kButton{14.5f, Family::Bold};
inline constexpr TextStyle kHeading{26, Family::Serif};

// The installed families, each baked at a few sizes. Valid while the toolkit context that
// `install_fonts` ran on lives.
class Fonts {
 public:
  // The baked font that draws `family` at `size` best (the smallest baked size at least as
  // large, else the largest); the caller draws it scaled to `size`.
  ImFont* get(Family family, float size) const;
  ImFont* get(TextStyle style) const { return get(style.family, style.size); }
  // The same, among the sizes that have every character of `text` (large sizes carry
  // fewer characters); the plain choice when none has them all.
  ImFont* get(Family family, float size, std::string_view text) const;
  // The faces of a family in fallback order, by name ("regular", "system", "default"...).
  const std::vector<std::string>& faces(Family family) const;
  bool has_system_face() const { return system_face_; }

 private:
  friend Fonts install_fonts(std::optional<Bytes> system_font);
  struct Baked {
    float size;
    ImFont* font;
  };
  std::array<std::vector<Baked>, 4> baked_;
  std::array<std::vector<std::string>, 4> faces_;
  bool system_face_ = false;
};

// Makes a text style the toolkit's current font for the widgets of a scope. The style's
// family is drawn at the nearest baked size (the styles above are all baked exactly).
class UseFont {
 public:
  UseFont(const Fonts& fonts, TextStyle style);
  UseFont(const UseFont&) = delete;
  UseFont& operator=(const UseFont&) = delete;
  ~UseFont();
};

// The system's user-interface font: fontconfig's match for "sans-serif", else DejaVu Sans
// at its Debian path; nothing when neither can be read.
std::optional<Bytes> read_system_font();

// Sets the window's look on the current toolkit context before its first frame: the
// families (with the system font as fallback when given), the light style of the program
// and no font zoom. It does not fail: without usable fonts the toolkit's own font remains.
Fonts install_fonts(std::optional<Bytes> system_font);
inline Fonts install_fonts() {
  return install_fonts(read_system_font());
}

}  // namespace qm::look
