#include <gtest/gtest.h>

#include "client/connection/frames.hpp"
#include "tools/jpeg_strips.hpp"

namespace qm::connection {
namespace {

// A video decoder that gives a picture of the size it was built with, filled with one byte.
class FakeVideo final : public VideoDecoder {
 public:
  FakeVideo(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  // The payload and the two numbers passed in are ignored: the picture has the size given to the
  // constructor, which is how a test makes it disagree with the header.
  Result<video::Picture> decode(ByteView, std::uint32_t, std::uint32_t) override {
    video::Picture picture{width_, height_, Bytes(std::size_t{width_} * height_ * 4)};
    // All four bytes of a pixel hold the pixel's index modulo 256, so pixel 257 is 1, 1, 1, 1, and
    // a test can work out the byte expected at an offset.
    for (std::size_t i = 0; i < picture.bgra.size(); ++i) picture.bgra[i] = std::uint8_t(i / 4);
    return picture;
  }

 private:
  std::uint32_t width_, height_;
};

// Three bands of three colours; the decoded pictures must hold them in B, G, R, 255.
TEST(ConnectionFrames, JpegStripsDecodeToTheirColours) {
  const std::uint32_t width = 64;
  const std::uint8_t colours[3][3] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}};
  // The 48 rows are the three bands of 16. The strips are added in the loop, since each needs the
  // byte length of its own JPEG.
  FrameHeader header{5, width, 48, Encoding::Jpeg, {}, 0};
  Bytes payload;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Bytes jpeg = tools::solid_jpeg(width, 16, colours[i][0], colours[i][1], colours[i][2]);
    // A strip holds its first row, its height and its length in bytes, but no payload offset, so
    // strips and JPEGs have to be added in the same order.
    header.strips.push_back({i * 16, 16, static_cast<std::uint32_t>(jpeg.size())});
    payload.insert(payload.end(), jpeg.begin(), jpeg.end());
  }
  payload.push_back(0);  // a byte left over at the end is ignored
  FakeVideo unused(1, 1);
  auto pictures = frame_pictures(header, payload, unused);
  ASSERT_TRUE(pictures) << pictures.error().text();
  ASSERT_EQ(pictures->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Picture& p = (*pictures)[i];
    EXPECT_EQ(p.y, i * 16);
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, 16u);
    const ByteView bgra = p.bgra();
    ASSERT_EQ(bgra.size(), width * 16 * 4);
    for (std::size_t px = 0; px < bgra.size(); px += 4) {
      // JPEG is lossy, so a colour may be off by up to 6. The indexes run the other way because
      // the table holds R, G, B.
      ASSERT_NEAR(bgra[px], colours[i][2], 6);
      ASSERT_NEAR(bgra[px + 1], colours[i][1], 6);
      ASSERT_NEAR(bgra[px + 2], colours[i][0], 6);
      ASSERT_EQ(bgra[px + 3], 255);
    }
  }
}

// Asked for the window's order, JPEG strips and video bands come as R, G, B, 255, and say so;
// a video decoder that only knows B, G, R, A has its pictures reordered.
TEST(ConnectionFrames, PicturesComeInTheOrderAsked) {
  const Bytes jpeg = tools::solid_jpeg(32, 16, 250, 120, 10);
  FrameHeader header{1, 32, 16, Encoding::Jpeg, {{0, 16, static_cast<std::uint32_t>(jpeg.size())}},
                     0};
  FakeVideo unused(1, 1);
  auto strips = frame_pictures(header, jpeg, unused, PixelOrder::Rgba);
  ASSERT_TRUE(strips) << strips.error().text();
  ASSERT_EQ(strips->size(), 1u);
  EXPECT_EQ((*strips)[0].order, PixelOrder::Rgba);
  const ByteView rgba = (*strips)[0].pixels();
  for (std::size_t px = 0; px < rgba.size(); px += 4) {
    ASSERT_NEAR(rgba[px], 250, 6);
    ASSERT_NEAR(rgba[px + 1], 120, 6);
    ASSERT_NEAR(rgba[px + 2], 10, 6);
    ASSERT_EQ(rgba[px + 3], 255);
  }

  // A decoder that only writes B, G, R, A: here 10, 20, 30, 255 everywhere.
  class BgraVideo final : public VideoDecoder {
   public:
    Result<video::Picture> decode(ByteView, std::uint32_t w, std::uint32_t h) override {
      video::Picture picture{w, h, Bytes(std::size_t{w} * h * 4)};
      for (std::size_t i = 0; i < picture.bgra.size(); i += 4) {
        picture.bgra[i] = 10, picture.bgra[i + 1] = 20, picture.bgra[i + 2] = 30;
        picture.bgra[i + 3] = 255;
      }
      return picture;
    }
  } bgra_only;
  header.encoding = Encoding::H264;
  // The header is used again as a video frame with one band: row 2, one row high. Its length is 0
  // because a band is cut from the decoded picture, not from the payload. One row of 32 pixels
  // gives 128 bytes.
  header.strips = {{2, 1, 0}};
  auto bands = frame_pictures(header, Bytes{0}, bgra_only, PixelOrder::Rgba);
  ASSERT_TRUE(bands) << bands.error().text();
  ASSERT_EQ(bands->size(), 1u);
  EXPECT_EQ((*bands)[0].order, PixelOrder::Rgba);
  const ByteView band = (*bands)[0].pixels();
  ASSERT_EQ(band.size(), 32u * 4);
  EXPECT_EQ(Bytes(band.begin(), band.begin() + 4), (Bytes{30, 20, 10, 255}));
  EXPECT_EQ(Bytes(band.end() - 4, band.end()), (Bytes{30, 20, 10, 255}));
}

// Header and strip checks, all made before anything is decoded.
TEST(ConnectionFrames, RefusedFrames) {
  const Bytes strip = tools::solid_jpeg(32, 8, 1, 2, 3);
  const auto len = static_cast<std::uint32_t>(strip.size());
  const auto repeat = [&](int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), strip.begin(), strip.end());
    return out;
  };
  // The step is the distance between first rows: 8 stacks the strips without a gap, 0 puts them
  // all on row 0.
  const auto strips = [&](int n, std::uint32_t step) {
    std::vector<Strip> out;
    for (int i = 0; i < n; ++i) out.push_back({i * step, 8, len});
    return out;
  };
  // The error column has three meanings: nullptr for a frame that must decode, a text that must
  // match exactly, and an empty text for a refusal whose wording is left open.
  const struct {
    const char* what;
    FrameHeader header;
    Bytes payload;
    const char* error;  // nullptr: decoded
  } cases[] = {
      {"width 0", {1, 0, 8, Encoding::Jpeg, strips(1, 8), 0}, strip, "bad size"},
      {"height 8193", {1, 32, 8193, Encoding::Jpeg, {}, 0}, {}, "bad size"},
      {"64 strips", {1, 32, 512, Encoding::Jpeg, strips(64, 8), 0}, repeat(64), nullptr},
      {"65 strips", {1, 32, 520, Encoding::Jpeg, strips(65, 8), 0}, repeat(65), "too many strips"},
      {"one byte short",
       {1, 32, 8, Encoding::Jpeg, strips(1, 8), 0},
       Bytes(strip.begin(), strip.end() - 1),
       "truncated strip"},
      {"below the frame",
       {1, 32, 15, Encoding::Jpeg, {{8, 8, len}}, 0},
       strip,
       "strip doesn't fit"},
      {"another width", {1, 33, 8, Encoding::Jpeg, strips(1, 8), 0}, strip, "strip doesn't fit"},
      {"another height", {1, 32, 16, Encoding::Jpeg, {{0, 9, len}}, 0}, strip, "strip doesn't fit"},
      // Strips stacked on the same rows would decode to more than the frame's picture.
      {"more rows than the frame",
       {1, 32, 8, Encoding::Jpeg, strips(2, 0), 0},
       repeat(2),
       "strip doesn't fit"},
      {"not a JPEG", {1, 32, 8, Encoding::Jpeg, {{0, 8, 4}}, 0}, Bytes{1, 2, 3, 4}, ""},
  };
  FakeVideo unused(1, 1);
  // Several rows sit right at a limit: 64 strips of 8 rows fill 512 rows and pass, while 65 are
  // refused, and a strip of 8 rows from row 8 ends at row 16, one past a frame of 15.
  for (const auto& c : cases) {
    auto pictures = frame_pictures(c.header, c.payload, unused);
    if (!c.error) {
      EXPECT_TRUE(pictures) << c.what << ": " << pictures.error().text();
      continue;
    }
    ASSERT_FALSE(pictures) << c.what;
    if (*c.error) {
      EXPECT_EQ(pictures.error().text(), c.error) << c.what;
    }
  }
}

// The largest side is allowed and one more is not. The wider header no longer matches its JPEG
// either, so the error text also shows that the size is checked ahead of the strips.
TEST(ConnectionFrames, WidestFrameIsAccepted) {
  const Bytes strip = tools::solid_jpeg(MAX_FRAME_SIDE, 8, 9, 9, 9);
  FrameHeader header{
      1, MAX_FRAME_SIDE, 8, Encoding::Jpeg, {{0, 8, static_cast<std::uint32_t>(strip.size())}}, 0};
  FakeVideo unused(1, 1);
  EXPECT_TRUE(frame_pictures(header, strip, unused));
  header.width = MAX_FRAME_SIDE + 1;
  EXPECT_EQ(frame_pictures(header, strip, unused).error().text(), "bad size");
}

TEST(ConnectionFrames, VideoBandsShareTheDecodedPicture) {
  FakeVideo video(1920, 1080);
  // The second band ends at 1000 + 80 = 1080, exactly the height of the frame.
  FrameHeader header{3, 1920, 1080, Encoding::H264, {{100, 50, 0}, {1000, 80, 0}}, 0};
  auto pictures = frame_pictures(header, Bytes{0, 0, 1}, video);
  ASSERT_TRUE(pictures) << pictures.error().text();
  ASSERT_EQ(pictures->size(), 2u);
  const Picture& band = (*pictures)[0];
  EXPECT_EQ(band.buffer, (*pictures)[1].buffer);
  EXPECT_EQ(band.offset, 100u * 1920 * 4);
  EXPECT_EQ(band.bgra().data(), band.buffer->data() + 100 * 1920 * 4);
  EXPECT_EQ(band.bgra().size(), 1920u * 50 * 4);
  // Row 100 starts at pixel 192000, which is 750 times 256, so the expected byte is 0.
  EXPECT_EQ(band.bgra()[0], std::uint8_t(100 * 1920));

  // A video frame without strips is valid and gives an empty list, not an error.
  header.strips.clear();
  auto none = frame_pictures(header, Bytes{0}, video);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  header.strips = {{1000, 81, 0}};
  EXPECT_EQ(frame_pictures(header, Bytes{0}, video).error().text(), "strip doesn't fit");

  // The strip from above, which ends at row 1081, is still in the header, so this also shows that
  // the decoded size is compared before the strips are.
  FakeVideo smaller(1280, 720);
  EXPECT_EQ(frame_pictures(header, Bytes{0}, smaller).error().text(), "video of another size");
}

}  // namespace
}  // namespace qm::connection
