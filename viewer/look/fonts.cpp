#include "viewer/look/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <fstream>
#include <iterator>

#include "viewer/assets/embedded.hpp"
#include "viewer/look/style.hpp"

namespace qm::look {

namespace {

// Latin with its extensions and the punctuation, arrows and marks the pages use, and Greek
// and Cyrillic, which only the system face carries (for names of computers and people).
constexpr ImWchar kGlyphs[] = {
    0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC,
    0x20AC, 0x2122, 0x2122, 0x2190, 0x2193, 0x2212, 0x2212, 0x2713, 0x2715, 0,
};

// Each family is baked at the sizes pages draw it at most; other sizes scale the nearest.
constexpr float kProportionalSizes[] = {13, 15, 18};
constexpr float kBoldSizes[] = {14.5f, 15, 16, 20};
constexpr float kHeavySizes[] = {16, 24, 32, 48};
constexpr float kSerifSizes[] = {18, 26, 36, 48};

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

ImFont* add_face(ImFontAtlas& atlas, ByteView data, float size, bool merge) {
  ImFontConfig config;
  // Not owned: the toolkit copies the file and frees its copy with the atlas.
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  return atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()),
                                    static_cast<int>(data.size()), size, &config, kGlyphs);
}

}  // namespace

std::optional<Bytes> read_system_font() {
  if (auto path = fontconfig_match("sans-serif")) {
    if (auto bytes = read_file(*path)) return bytes;
  }
  return read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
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
  atlas.Clear();
  Fonts fonts;
  const Bytes* system = system_font ? &*system_font : nullptr;
  fonts.system_face_ = system != nullptr;

  struct Source {
    Family family;
    const char* face;
    ByteView data;
    std::span<const float> sizes;
  };
  const Source sources[] = {
      {Family::Proportional, "regular", embedded::sans_regular(), kProportionalSizes},
      {Family::Bold, "bold", embedded::sans_bold(), kBoldSizes},
      {Family::Heavy, "heavy", embedded::sans_heavy(), kHeavySizes},
      {Family::Serif, "serif", embedded::serif(), kSerifSizes},
  };
  for (const auto& source : sources) {
    auto& faces = fonts.faces_[static_cast<int>(source.family)];
    faces = {source.face};
    if (system) faces.emplace_back("system");
    faces.emplace_back("default");
    for (float size : source.sizes) {
      ImFont* font = add_face(atlas, source.data, size, false);
      if (system) add_face(atlas, *system, size, true);
      ImFontConfig fallback;
      fallback.MergeMode = true;
      fallback.SizePixels = size;
      atlas.AddFontDefault(&fallback);
      fonts.baked_[static_cast<int>(source.family)].push_back({size, font});
    }
  }
  // The body style is the toolkit's default text.
  io.FontDefault = fonts.get(kBody);
  if (!atlas.Build()) {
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
