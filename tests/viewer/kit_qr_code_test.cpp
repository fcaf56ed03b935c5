// QR codes are read back with a real decoder from what the kit draws, never compared with a
// stored picture.
#include <gtest/gtest.h>
#include <imgui.h>
#include <zbar.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/viewer/toolkit.hpp"
#include "viewer/draw/qr_code.hpp"

namespace qm {
namespace {

using test::Feed;
using test::Toolkit;

// A grey picture (0 black, 255 white) as the decoder reads it.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> grey;
};

// Every code the decoder finds in the picture.
std::vector<std::string> decode(const Picture& picture) {
  using namespace zbar;  // the C interface, which the header puts there for C++
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Binary data comes back as it was encoded, without a guess at its character set.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(picture.width),
                      static_cast<unsigned>(picture.height));
  zbar_image_set_data(image, picture.grey.data(), picture.grey.size(), nullptr);
  std::vector<std::string> found;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

// The bare grid with the four-module quiet zone a reader needs around it.
Picture from_grid(const draw::QrGrid& grid, int pixels_per_module = 4) {
  const int quiet = 4;
  Picture p;
  p.width = p.height = (grid.size + 2 * quiet) * pixels_per_module;
  p.grey.assign(static_cast<std::size_t>(p.width) * p.height, 255);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int mx = x / pixels_per_module - quiet, my = y / pixels_per_module - quiet;
      if (mx >= 0 && my >= 0 && mx < grid.size && my < grid.size && grid.at(mx, my)) {
        p.grey[static_cast<std::size_t>(y) * p.width + x] = 0;
      }
    }
  }
  return p;
}

// What one call of `qr_code` drew: its square, its filled rectangles painted black on white
// at `scale` pixels a point with a margin of `margin` points all round.
struct Drawn {
  std::optional<draw::Rect> square;
  float cursor_moved = 0;
  int rectangles = 0;
  Picture picture;
};

Drawn draw_code(Toolkit& kit, const std::string& text, float size) {
  Drawn drawn;
  kit.frame(Feed{}, [&](draw::Ui& ui) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int first = list->VtxBuffer.Size;
    const float before = ImGui::GetCursorScreenPos().y;
    drawn.square = draw::qr_code(ui, text, size);
    drawn.cursor_moved = ImGui::GetCursorScreenPos().y - before;
    if (!drawn.square) {
      drawn.rectangles = (list->VtxBuffer.Size - first) / 4;
      return;
    }
    const float scale = 4, margin = size / 4;
    const draw::Rect& sq = *drawn.square;
    Picture& p = drawn.picture;
    p.width = p.height = static_cast<int>(std::lround((size + 2 * margin) * scale));
    p.grey.assign(static_cast<std::size_t>(p.width) * p.height, 255);
    // Each module is one quad of four vertices, corners first and third.
    for (int i = first; i + 3 < list->VtxBuffer.Size; i += 4) {
      ++drawn.rectangles;
      const ImVec2 a = list->VtxBuffer[i].pos, c = list->VtxBuffer[i + 2].pos;
      const auto px = [&](float v, float origin) {
        return static_cast<int>(std::lround((v - origin + margin) * scale));
      };
      for (int y = px(a.y, sq.top); y < px(c.y, sq.top) && y < p.height; ++y) {
        for (int x = px(a.x, sq.left); x < px(c.x, sq.left) && x < p.width; ++x) {
          p.grey[static_cast<std::size_t>(y) * p.width + x] = 0;
        }
      }
    }
  });
  return drawn;
}

std::string link_of(std::size_t length) {
  std::string link = "https://join.quillmere.example/j?c=K7PM3XQD&n=";
  for (std::size_t i = 0; link.size() < length; ++i) link += "abcdefghij"[i % 10];
  return link;
}

TEST(KitQrCode, DrawnCodesReadBackAsTheirTextAndLongerTextsUseMoreModules) {
  Toolkit kit;
  const std::string short_link = link_of(60), long_link = link_of(300);
  const auto small = draw::qr_grid(short_link), large = draw::qr_grid(long_link);
  ASSERT_TRUE(small && large);
  EXPECT_GT(large->size, small->size);
  for (const auto& [text, size] :
       {std::pair{short_link, 190.f}, std::pair{long_link, 190.f}, std::pair{short_link, 108.f}}) {
    SCOPED_TRACE(testing::Message() << text.size() << " characters at " << size);
    const auto grid = draw::qr_grid(text);
    EXPECT_EQ(decode(from_grid(*grid)), std::vector<std::string>{text});
    const Drawn drawn = draw_code(kit, text, size);
    ASSERT_TRUE(drawn.square);
    EXPECT_FLOAT_EQ(drawn.square->width(), size);
    EXPECT_FLOAT_EQ(drawn.square->height(), size);
    EXPECT_EQ(decode(drawn.picture), std::vector<std::string>{text});
  }
}

TEST(KitQrCode, ErrorCorrectionIsLevelMAndModeIsChosenByTheText) {
  // Version 1 at level M holds 14 bytes, 20 letters of the alphanumeric set or 34 digits;
  // at level L it would hold 17, 25 and 41.
  struct Case {
    std::string text;
    int size;
  };
  for (const Case& c : {Case{std::string(14, 'a'), 21}, Case{std::string(15, 'a'), 25},
                        Case{std::string(20, 'A'), 21}, Case{std::string(21, 'A'), 25},
                        Case{std::string(34, '7'), 21}, Case{std::string(35, '7'), 25}}) {
    SCOPED_TRACE(c.text);
    const auto grid = draw::qr_grid(c.text);
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->size, c.size);
  }
}

TEST(KitQrCode, TextBeyondTheLargestVersionDrawsNothingAndTakesNoSpace) {
  Toolkit kit;
  const std::string too_long(3000, 'q');
  EXPECT_FALSE(draw::qr_grid(too_long));
  const Drawn drawn = draw_code(kit, too_long, 190);
  EXPECT_FALSE(drawn.square);
  EXPECT_EQ(drawn.rectangles, 0);
  EXPECT_FLOAT_EQ(drawn.cursor_moved, 0);
  // Text with a zero byte is encoded whole.
  const std::string binary("a\0b", 3);
  EXPECT_EQ(decode(from_grid(*draw::qr_grid(binary))), std::vector<std::string>{binary});
}

}  // namespace
}  // namespace qm
