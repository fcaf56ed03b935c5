/*
 * Saves one small picture as PNG, JPEG and TIFF and reads each file back with a decoder, to show
 * that the file name's extension picks the format whatever its case. An unknown or absent
 * extension must fail and leave no file behind.
 */
#include "viewer/startup/screenshot.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include "platform/window/image.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::viewer {
namespace {

// Red grows by 30 per pixel, from 0 to 210, so a pixel read from the wrong place shows. The alpha
// of 7 is there to be dropped.
window::Image picture() {
  window::Image image{4, 2, {}};
  for (int i = 0; i < 8; ++i) {
    image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(i * 30), 200, 10, 7});
  }
  return image;
}

TEST(Screenshot, TheExtensionChoosesTheFormat) {
  qm::testing::ScratchFolder scratch;
  const window::Image image = picture();
  const std::vector<std::uint8_t> rgb = to_rgb(image);
  ASSERT_EQ(rgb.size(), 24u);
  EXPECT_EQ(rgb[3], 30);  // the second pixel's red: alpha is gone

  ASSERT_TRUE(save_screenshot(scratch / "a.PNG", rgb, 4, 2));
  auto png = window::load_png(scratch / "a.PNG");
  ASSERT_TRUE(png) << png.error().text();
  // The file holds no alpha, so loading fills in 255 and not the 7 of the source.
  EXPECT_EQ(png->at(1, 0), (window::Image::Pixel{30, 200, 10, 255}));

  ASSERT_TRUE(save_screenshot(scratch / "b.jpeg", rgb, 4, 2));
  const Bytes jpeg = qm::testing::read_bytes(scratch / "b.jpeg");
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  // Just the header is compared: JPEG is lossy, so exact pixel values would not hold.
  EXPECT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                &colours),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 2);

  ASSERT_TRUE(save_screenshot(scratch / "c.tiff", rgb, 4, 2));
  TIFF* tiff = TIFFOpen((scratch / "c.tiff").c_str(), "r");
  ASSERT_TRUE(tiff);
  std::vector<std::uint32_t> pixels(8);
  EXPECT_EQ(TIFFReadRGBAImageOriented(tiff, 4, 2, pixels.data(), ORIENTATION_TOPLEFT, 0), 1);
  TIFFClose(tiff);
  // With the top-left orientation asked for, index 1 is the second pixel of the top row.
  EXPECT_EQ(TIFFGetR(pixels[1]), 30u);
  EXPECT_EQ(TIFFGetG(pixels[1]), 200u);

  for (const char* name : {"d.bmp", "noextension"}) {
    auto saved = save_screenshot(scratch / name, rgb, 4, 2);
    ASSERT_FALSE(saved) << name;
    EXPECT_FALSE(std::filesystem::exists(scratch / name));
  }
}

}  // namespace
}  // namespace qm::viewer
