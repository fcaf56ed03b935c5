#include "viewer/look/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>
#include <iterator>

#include "viewer/assets/embedded.hpp"
#include "viewer/look/style.hpp"

namespace qm::look {

namespace {

// What each baked size carries. Text sizes carry Latin with its extensions and the
// punctuation, arrows and marks the pages use; the regular and bold text sizes add Greek and
// Cyrillic (which only the system face has) for the names of computers and people; large
// heading sizes carry Latin-1, and the display sizes (the check number, the intro's title)
// plain ASCII. Each range list ends with 0.
constexpr ImWchar kNames[] = {
    0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC,
    0x20AC, 0x2122, 0x2122, 0x2190, 0x2193, 0x2212, 0x2212, 0x2713, 0x2715, 0,
};
constexpr ImWchar kLatin[] = {
    0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC, 0x20AC, 0x2122,
    0x2122, 0x2190, 0x2193, 0x2212, 0x2212, 0x2713, 0x2715, 0,
};
constexpr ImWchar kLatin1[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201D, 0x2026, 0x2026, 0};
constexpr ImWchar kAscii[] = {0x0020, 0x007E, 0};

// Each family is baked at the sizes pages draw it at most; other sizes scale the nearest.
// The atlas holds every size of every family, so the large sizes carry few characters.
struct Bake {
  float size;
  const ImWchar* glyphs;
};
constexpr Bake kProportionalSizes[] = {{13, kNames}, {15, kNames}, {18, kNames}};
constexpr Bake kBoldSizes[] = {{14.5f, kNames}, {15, kNames}, {16, kNames}, {20, kNames}};
constexpr Bake kHeavySizes[] = {{20, kLatin}, {28, kLatin}, {40, kLatin1}, {76, kAscii}};
constexpr Bake kSerifSizes[] = {{21, kLatin}, {26, kLatin}, {40, kLatin1}, {92, kAscii}};

std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> fontconfig_match(const char* pattern_text) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::string> path;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
        path = reinterpret_cast<const char*>(file);
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return path;
}

ImFont* add_face(ImFontAtlas& atlas, ByteView data, float size, const ImWchar* glyphs, bool merge) {
  ImFontConfig config;
  // Not owned: the toolkit copies the file and frees its copy with the atlas.
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  return atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()),
                                    static_cast<int>(data.size()), size, &config, glyphs);
}

}  // namespace

std::optional<Bytes> read_system_font() {
  if (auto path = fontconfig_match("sans-serif")) {
    if (auto bytes = read_file(*path)) return bytes;
  }
  return read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}

namespace {

bool covers(ImFont* font, std::string_view text) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    unsigned int c = 0;
    const int used = ImTextCharFromUtf8(&c, at, end);
    if (used <= 0) break;
    at += used;
    if (c >= 0x20 && !font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
  }
  return true;
}

}  // namespace

ImFont* Fonts::get(Family family, float size, std::string_view text) const {
  // The best size that has every character of the text; the best size at all otherwise.
  const auto& baked = baked_[static_cast<int>(family)];
  ImFont* best = nullptr;
  for (const auto& entry : baked) {
    if (!covers(entry.font, text)) continue;
    if (!best || best->FontSize < size) best = entry.font;
    if (entry.size >= size) break;
  }
  return best ? best : get(family, size);
}

ImFont* Fonts::get(Family family, float size) const {
  const auto& baked = baked_[static_cast<int>(family)];
  if (baked.empty()) {
    auto& all = ImGui::GetIO().Fonts->Fonts;
    return all.empty() ? nullptr : all[0];
  }
  for (const auto& entry : baked) {
    if (entry.size >= size) return entry.font;
  }
  return baked.back().font;
}

UseFont::UseFont(const Fonts& fonts, TextStyle style) {
  ImGui::PushFont(fonts.get(style));
}
UseFont::~UseFont() {
  ImGui::PopFont();
}

const std::vector<std::string>& Fonts::faces(Family family) const {
  return faces_[static_cast<int>(family)];
}

Fonts install_fonts(std::optional<Bytes> system_font) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  struct Source {
    Family family;
    const char* face;
    ByteView data;
    std::span<const Bake> sizes;
  };
  const Source sources[] = {
      {Family::Proportional, "regular", embedded::sans_regular(), kProportionalSizes},
      {Family::Bold, "bold", embedded::sans_bold(), kBoldSizes},
      {Family::Heavy, "heavy", embedded::sans_heavy(), kHeavySizes},
      {Family::Serif, "serif", embedded::serif(), kSerifSizes},
  };
  // Adds every family to a cleared atlas and builds it; false when the builder could not
  // read one of the faces.
  auto build = [&](Fonts& fonts, const Bytes* system) {
    atlas.Clear();
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;  // the atlas is large; no padding rows
    fonts = Fonts{};
    fonts.system_face_ = system != nullptr;
    for (const auto& source : sources) {
      auto& faces = fonts.faces_[static_cast<int>(source.family)];
      faces = {source.face};
      if (system) faces.emplace_back("system");
      faces.emplace_back("default");
      for (const Bake& bake : source.sizes) {
        ImFont* font = add_face(atlas, source.data, bake.size, bake.glyphs, false);
        if (system) add_face(atlas, *system, bake.size, bake.glyphs, true);
        ImFontConfig fallback;
        fallback.MergeMode = true;
        fallback.SizePixels = bake.size;
        fallback.GlyphRanges = bake.glyphs;
        atlas.AddFontDefault(&fallback);
        fonts.baked_[static_cast<int>(source.family)].push_back({bake.size, font});
      }
    }
    return atlas.Build();
  };
  Fonts fonts;
  const Bytes* system = system_font ? &*system_font : nullptr;
  // A system font the builder cannot read is no fallback at all: the embedded faces stay.
  const bool built = build(fonts, system) || (system && build(fonts, nullptr));
  if (built) {
    // The body style is the toolkit's default text.
    io.FontDefault = fonts.get(kBody);
  } else {
    // A font the builder cannot read must not leave the window without text.
    atlas.Clear();
    atlas.AddFontDefault();
    atlas.Build();
    fonts = Fonts{};
    io.FontDefault = nullptr;
  }
  // No font zoom: Ctrl with the wheel leaves the scale alone.
  io.FontAllowUserScaling = false;
  io.FontGlobalScale = 1;
  apply_style(ImGui::GetStyle());
  return fonts;
}

}  // namespace qm::look
