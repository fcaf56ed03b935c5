/*
 * Checks that chosen row ranges of a picture become separate JPEGs, packed one after another into
 * a single payload. The banded pictures make a row's position readable from its red channel, and
 * decode reads the results back with TurboJPEG so that they are judged independently of the
 * encoder. The same work is reached in three ways: a one-off encode call, a StripEncoder reused
 * across pictures, and encode_strip for raw pixels in a given layout.
 */
#include "agent/capture/encode.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace qm::capture {
namespace {

// A picture whose every 16-row band has a colour of its own.
Picture banded(std::uint32_t width, std::uint32_t height) {
  Picture p{width, height, Bytes(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p.pixels[(std::size_t{y} * width + x) * 3];
      // Rows 0 to 15 get red 0, rows 16 to 31 get 40, and so on, with blue falling as red rises.
      // The casts keep the low eight bits, so band 7 gets 280 - 256 = 24.
      px[0] = static_cast<std::uint8_t>((y / 16) * 40);
      px[1] = 128;
      px[2] = static_cast<std::uint8_t>(255 - (y / 16) * 40);
    }
  }
  return p;
}

struct Decoded {
  int width = 0, height = 0;
  Bytes rgb;
};

// Leaves rgb empty if either the header or the pixels can't be decoded, so callers test that
// instead of an error value.
Decoded decode(ByteView jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  // The header comes first because its size decides how large the pixel buffer must be. The
  // subsampling and colour space are outputs the call demands; they aren't used.
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) == 0) {
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      0) != 0)
      d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

// An empty list of ranges is a success with an empty payload, not an error.
TEST(Encode, NothingToEncode) {
  auto out = encode(banded(32, 32), {}, 85);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->strips.empty());
  EXPECT_TRUE(out->payload.empty());
}

TEST(Encode, StripsKeepTheirOrderAndEachIsAWholeJpeg) {
  // The ranges are deliberately out of order: the output must follow the caller's order, not the
  // rows' order.
  Picture picture = banded(64, 80);
  std::vector<StripRange> ranges = {{48, 32}, {0, 16}, {16, 16}};
  auto out = encode(picture, ranges, 90);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->strips.size(), 3u);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Strip& s = out->strips[i];
    EXPECT_EQ(s.y, ranges[i].y);
    EXPECT_EQ(s.height, ranges[i].height);
    // Checked before subspan, whose behaviour is undefined for a range past the end.
    ASSERT_LE(offset + s.len, out->payload.size());
    Decoded d = decode(ByteView(out->payload).subspan(offset, s.len));
    offset += s.len;
    ASSERT_EQ(d.width, 64);
    ASSERT_EQ(d.height, static_cast<int>(s.height));
    ASSERT_FALSE(d.rgb.empty());
    // The strip shows its own rows: the red channel of its first band.
    EXPECT_NEAR(d.rgb[(5 * 64 + 5) * 3], (s.y / 16) * 40, 8);
  }
  // The lengths add up to the whole payload, so there are no gaps or trailing bytes.
  EXPECT_EQ(offset, out->payload.size());
}

TEST(Encode, ReusedEncoderGivesTheSameBytes) {
  StripEncoder encoder;
  Encoded out;
  Picture a = banded(1920, 1080);
  Picture b = banded(320, 200);
  std::vector<StripRange> all(23);
  // 22 strips of 48 rows reach row 1056, and the last takes the remaining 24 of the 1080.
  for (std::uint32_t i = 0; i < 23; ++i) all[i] = {i * 48, i == 22 ? 24u : 48u};
  ASSERT_TRUE(encoder.encode(a, all, 85, out));
  auto fresh = encode(a, all, 85);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(out.strips, fresh->strips);
  EXPECT_EQ(out.payload, fresh->payload);
  // A smaller picture after a bigger one, and the bigger one again.
  std::vector<StripRange> one = {{16, 16}};
  ASSERT_TRUE(encoder.encode(b, one, 85, out));
  // The same out object held 23 strips before, so this shows that old results are replaced, not
  // appended to. The payload is then a single JPEG and can be decoded whole.
  EXPECT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(decode(out.payload).width, 320);
  ASSERT_TRUE(encoder.encode(a, all, 85, out));
  EXPECT_EQ(out.payload, fresh->payload);
}

TEST(Encode, MoreStripsThanThreadsAtOnce) {
  Picture picture = banded(16, 16 * 30);
  std::vector<StripRange> ranges;
  for (std::uint32_t i = 0; i < 30; ++i) ranges.push_back({i * 16, 16});
  auto out = encode(picture, ranges, 70);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->strips.size(), 30u);
  EXPECT_EQ(out->strips[29].y, 29u * 16);
}

// One strip ends a row too low (16 + 17 = 33 of 32), one starts below the picture and one has no
// rows. A valid strip comes first each time, and the call must still fail as a whole.
TEST(Encode, RefusesStripsOutsideThePicture) {
  Picture picture = banded(16, 32);
  for (StripRange bad : {StripRange{16, 17}, StripRange{40, 1}, StripRange{0, 0}}) {
    auto out = encode(picture, std::vector<StripRange>{{0, 16}, bad}, 80);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "strip doesn't fit the picture");
  }
}

TEST(Encode, QualityOutOfRangeIsClamped) {
  Picture picture = banded(16, 16);
  std::vector<StripRange> one = {{0, 16}};
  // 0 and 255 lie outside the 1 to 100 range of JPEG quality and must still give a readable
  // picture.
  for (std::uint8_t q : {0, 1, 100, 255}) {
    auto out = encode(picture, one, q);
    ASSERT_TRUE(out) << int(q);
    EXPECT_EQ(decode(out->payload).height, 16);
  }
}

// The same colours in any of the three layouts make the same JPEG, byte for byte.
TEST(StripEncoder, FourBytePixelsMakeTheSameJpegAsRgb) {
  const Picture rgb = banded(96, 32);
  Bytes rgbx, bgrx;
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    const std::uint8_t r = rgb.pixels[i], g = rgb.pixels[i + 1], b = rgb.pixels[i + 2];
    // The fourth byte is 7 in one layout and 0 in the other, so it would show up as a difference
    // if it affected the result.
    rgbx.insert(rgbx.end(), {r, g, b, 7});
    bgrx.insert(bgrx.end(), {b, g, r, 0});
  }
  Bytes from_rgb, from_rgbx, from_bgrx;
  ASSERT_TRUE(encode_strip(rgb.pixels.data(), 96, 32, 85, from_rgb));
  ASSERT_TRUE(encode_strip(rgbx.data(), 96, 32, 85, from_rgbx, screen::PixelFormat::Rgba));
  ASSERT_TRUE(encode_strip(bgrx.data(), 96, 32, 85, from_bgrx, screen::PixelFormat::Bgrx));
  // Without this, three empty outputs would count as equal.
  EXPECT_FALSE(from_rgb.empty());
  EXPECT_EQ(from_rgbx, from_rgb);
  EXPECT_EQ(from_bgrx, from_rgb);
}

}  // namespace
}  // namespace qm::capture
