/*
 * Pushes made-up pictures through Encoder and Decoder and checks both the pixels and the payload
 * between them. A payload opens with a two-byte block length, followed by the block of parameter
 * sets and then the sample. A new encoder's first frame carries the block and later ones give its
 * length as zero, so a decoder must see a first frame before it can follow the rest. The helpers
 * draw RGB, encode it to one payload and measure how far the decoded picture is from the source.
 * The error tests share two frames of one stream, the second of which depends on the first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "client/video/decoder.hpp"
#include "client/video/encoder.hpp"
#include "client/video/payload.hpp"

namespace qm::video {
namespace {

// A screen-like RGB picture: soft gradients, a window that moves with `t`, and some fine
// stripes standing in for text.
Bytes screen(std::uint32_t w, std::uint32_t h, int t) {
  Bytes rgb(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(128 + 60 * std::sin((x + y) / 90.0));
      // The window moves 8 pixels to the right per step of `t`. At 1280 × 800 with t = 5 it covers
      // columns 360 to 785 and rows 200 to 465, and nothing outside the old and new window
      // changes.
      const std::uint32_t left = w / 4 + 8 * t, top = h / 4;
      if (x >= left && x < left + w / 3 && y >= top && y < top + h / 3) {
        const bool ink = (y / 6) % 3 == 0 && (x / 3) % 4 != 0;
        p[0] = p[1] = p[2] = ink ? 30 : 235;
      }
    }
  }
  return rgb;
}

// Random bytes leave the encoder next to nothing to predict, so the bit rate decides the size of a
// frame. The fixed seed gives the same picture in every run.
Bytes noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 random(seed);
  Bytes rgb(std::size_t(w) * h * 3);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
  return rgb;
}

// Mean absolute difference per colour sample between RGB and BGRA pictures of one size.
double difference(const Bytes& rgb, const Picture& picture) {
  const std::size_t pixels = rgb.size() / 3;
  EXPECT_EQ(picture.bgra.size(), pixels * 4);
  // EXPECT_EQ does not stop the function, so a picture of the wrong size leaves here, before the
  // loop could read past its end. The huge value then fails the caller's tolerance as well.
  if (picture.bgra.size() != pixels * 4) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    // Red is byte 0 in RGB but byte 2 in BGRA, hence the crossed offsets. Alpha is not compared.
    sum += std::abs(rgb[3 * i] - picture.bgra[4 * i + 2]);
    sum += std::abs(rgb[3 * i + 1] - picture.bgra[4 * i + 1]);
    sum += std::abs(rgb[3 * i + 2] - picture.bgra[4 * i]);
  }
  return sum / (pixels * 3);
}

// The length is big-endian: bytes 0x01 0x02 give 258. `at` throws on a payload of fewer than two
// bytes instead of reading past it.
std::uint16_t block_length(const Bytes& payload) {
  return static_cast<std::uint16_t>((payload.at(0) << 8) | payload.at(1));
}

// The encoder can fail, or succeed without giving a frame. Both are recorded as test failures here
// and come back as empty bytes, so callers need no check of their own to have the test fail.
Bytes encode_one(Encoder& encoder, const Bytes& rgb, std::uint32_t w, std::uint32_t h) {
  auto payload = encoder.encode(rgb, w, h);
  EXPECT_TRUE(payload) << payload.error().text();
  if (!payload || !payload->has_value()) {
    ADD_FAILURE() << "no frame";
    return {};
  }
  return std::move(**payload);
}

TEST(VideoEncoder, NeedsEvenNonZeroSides) {
  struct Case {
    std::uint32_t w, h;
  };
  // One odd side is enough to be refused, whichever it is. Zero is even but is refused with the
  // same text.
  for (Case c : {Case{1281, 800}, Case{1280, 0}, Case{0, 0}, Case{1280, 801}}) {
    auto encoder = Encoder::create(c.w, c.h);
    ASSERT_FALSE(encoder) << c.w << "x" << c.h;
    EXPECT_EQ(encoder.error().text(), "video needs even sides");
  }
  EXPECT_TRUE(Encoder::create(1280, 800));
}

TEST(VideoEncoder, RefusesPicturesOfTheWrongSizeAndStaysUsable) {
  auto encoder = Encoder::create(64, 48);
  ASSERT_TRUE(encoder);
  // Four bytes a pixel make 12288 bytes where RGB needs 9216.
  const Bytes four(64 * 48 * 4, 0);
  auto refused = encoder->encode(four, 64, 48);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "wrong picture size");
  // Empty bytes do match 0 × 0 × 3, so comparing lengths alone would let this one through.
  EXPECT_FALSE(encoder->encode(Bytes{}, 0, 0));
  // The refused calls must not count as the first frame: the block still comes with the first
  // picture that is accepted.
  const Bytes payload = encode_one(*encoder, screen(64, 48, 0), 64, 48);
  EXPECT_GT(block_length(payload), 0);
}

// The sizes the agent's frame loop sends: a 1920 × 1080 screen at several scales, and the
// 1280 × 800 warm-up size.
TEST(VideoCodec, RoundTripsAtTheFrameLoopSizes) {
  struct Case {
    std::uint32_t source_w, source_h, video_w, video_h;
    double tolerance;
  };
  // The tolerances are mean errors per colour sample. They grow as the video gets smaller than the
  // source, since scaling down and up again loses the fine stripes.
  for (Case c : {Case{1920, 1080, 1920, 1080, 2}, Case{1920, 1080, 1440, 810, 3.5},
                 Case{1920, 1080, 960, 540, 4.5}, Case{1280, 800, 1280, 800, 2}}) {
    SCOPED_TRACE(std::to_string(c.video_w) + "x" + std::to_string(c.video_h));
    auto encoder = Encoder::create(c.video_w, c.video_h);
    ASSERT_TRUE(encoder) << encoder.error().text();
    // One decoder serves all three frames, because frames 1 and 2 come without a block and need
    // the session frame 0 began.
    Decoder decoder;
    for (int t = 0; t < 3; ++t) {
      const Bytes rgb = screen(c.source_w, c.source_h, t);
      const Bytes payload = encode_one(*encoder, rgb, c.source_w, c.source_h);
      ASSERT_FALSE(payload.empty());
      if (t == 0) {
        auto parts = split_payload(payload);
        ASSERT_TRUE(parts);
        ASSERT_GT(parts->block.size(), 0u);
        auto sets = parse_block(parts->block);
        ASSERT_TRUE(sets);
        // The low five bits of a unit's first byte hold its type: 0x67 & 0x1f is 7.
        EXPECT_EQ(sets->sps[0] & 0x1f, 7);  // unit types: SPS, PPS
        EXPECT_EQ(sets->pps[0] & 0x1f, 8);
      } else {
        EXPECT_EQ(block_length(payload), 0) << "block repeated in frame " << t;
      }
      // The decoder is given the source size, not the video size, and must scale back to it: a 960
      // × 540 stream comes out as 1920 × 1080.
      auto picture = decoder.decode(payload, c.source_w, c.source_h);
      ASSERT_TRUE(picture) << picture.error().text();
      EXPECT_EQ(picture->width, c.source_w);
      EXPECT_EQ(picture->height, c.source_h);
      EXPECT_LT(difference(rgb, *picture), c.tolerance);
    }
  }
}

// Giving only the bands that changed leaves the others as the last picture had them, at the
// encoder's own size and scaled alike.
TEST(VideoCodec, PicturesGivenAsChangedBandsDecodeWhole) {
  constexpr std::uint32_t w = 1280, h = 800;
  for (auto [vw, vh] : {std::pair{1280u, 800u}, std::pair{640u, 400u}}) {
    SCOPED_TRACE(vw);
    auto encoder = Encoder::create(vw, vh);
    ASSERT_TRUE(encoder) << encoder.error().text();
    Decoder decoder;
    // The first picture of a size must come whole.
    const Bytes first = screen(w, h, 0);
    // With no earlier picture to fill in the rows below 32, these bands alone must be refused.
    const Encoder::Rows top_only{0, 32, ByteView(first).first(std::size_t{w} * 32 * 3)};
    EXPECT_FALSE(encoder->encode_rows(w, h, std::span(&top_only, 1)));
    ASSERT_TRUE(decoder.decode(encode_one(*encoder, first, w, h), w, h));
    // The window moves: only the rows it covers (h/4 .. h/4 + h/3) are given.
    const Bytes second = screen(w, h, 5);
    // The window covers rows 200 to 465. Rounded outwards to multiples of 16, that is 192 (12 ×
    // 16) up to but not including 480 (30 × 16).
    const std::uint32_t from = 192, to = 480;  // whole 16-row bands around the window
    const std::size_t row = std::size_t{w} * 3;
    const Encoder::Rows band{from, to - from,
                             ByteView(second).subspan(from * row, (to - from) * row)};
    Bytes payload;
    // The encoder may take a picture without giving a frame yet. Giving the same band again
    // changes nothing in the picture, so up to three tries are made.
    for (int i = 0; i < 3 && payload.empty(); ++i) {
      auto out = encoder->encode_rows(w, h, std::span(&band, 1));
      ASSERT_TRUE(out) << out.error().text();
      if (*out) payload = std::move(**out);
    }
    auto picture = decoder.decode(payload, w, h);
    ASSERT_TRUE(picture) << picture.error().text();
    // The comparison is with the whole second picture, so rows outside the band must have survived
    // from the first one. Half size gets the looser limit.
    EXPECT_LT(difference(second, *picture), vw == w ? 2.5 : 5.0);
  }
}

// Asked for R, G, B, A, the decoder gives the same picture as in B, G, R, A with red and blue
// trading places, byte for byte.
TEST(VideoCodec, DecodesInEitherOrder) {
  constexpr std::uint32_t w = 320, h = 240;
  auto encoder = Encoder::create(w, h);
  ASSERT_TRUE(encoder);
  const Bytes payload = encode_one(*encoder, screen(w, h, 0), w, h);
  // A decoder keeps the state of its stream, so each order gets its own and both meet the payload
  // as their first.
  Decoder bgra_decoder, rgba_decoder;
  auto bgra = bgra_decoder.decode(payload, w, h);
  auto rgba = rgba_decoder.decode(payload, w, h, PixelOrder::Rgba);
  ASSERT_TRUE(bgra && rgba);
  ASSERT_EQ(bgra->bgra.size(), rgba->bgra.size());
  // The field is called `bgra` in both orders; only the place of red and blue in it differs. Alpha
  // must be opaque in the red-first picture.
  for (std::size_t i = 0; i < bgra->bgra.size(); i += 4) {
    ASSERT_EQ(rgba->bgra[i], bgra->bgra[i + 2]) << i;
    ASSERT_EQ(rgba->bgra[i + 1], bgra->bgra[i + 1]) << i;
    ASSERT_EQ(rgba->bgra[i + 2], bgra->bgra[i]) << i;
    ASSERT_EQ(rgba->bgra[i + 3], 255) << i;
  }
}

// Rows of 4-byte pixels, red first or blue first, encode the picture their RGB would.
TEST(VideoCodec, FourBytePixelRowsEncodeLikeRgb) {
  constexpr std::uint32_t w = 320, h = 240;
  const Bytes rgb = screen(w, h, 2);
  Bytes rgbx, bgrx;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    // The fourth byte is padding. It is 0 here, so an encoder that took it for opacity or colour
    // would miss the tolerance below.
    rgbx.insert(rgbx.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 0});
    bgrx.insert(bgrx.end(), {rgb[i + 2], rgb[i + 1], rgb[i], 0});
  }
  for (const auto& [pixels, format] :
       {std::pair{&rgbx, screen::PixelFormat::Rgba}, std::pair{&bgrx, screen::PixelFormat::Bgrx}}) {
    auto encoder = Encoder::create(w, h);
    ASSERT_TRUE(encoder);
    const Encoder::Rows all{0, h, *pixels, format};
    auto out = encoder->encode_rows(w, h, std::span(&all, 1));
    ASSERT_TRUE(out && *out) << (out ? "no frame" : out.error().text());
    Decoder decoder;
    auto picture = decoder.decode(**out, w, h);
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_LT(difference(rgb, *picture), 2.0);
    // Four bytes a pixel given as RGB's three is the wrong size.
    const Encoder::Rows wrong{0, h, *pixels};
    EXPECT_FALSE(encoder->encode_rows(w, h, std::span(&wrong, 1)));
  }
}

TEST(VideoCodec, BitrateChangesTakeEffectWhileRunning) {
  const std::uint32_t w = 320, h = 240;
  auto encoder = Encoder::create(w, h);
  ASSERT_TRUE(encoder);
  Decoder decoder;
  // Mean payload size of ten noise frames. Each has its own seed, so no frame repeats the one
  // before it and the sizes reflect the bit rate.
  auto average = [&](unsigned seed) {
    std::size_t total = 0;
    for (unsigned i = 0; i < 10; ++i) {
      const Bytes payload = encode_one(*encoder, noise(w, h, seed + i), w, h);
      EXPECT_EQ(block_length(payload), 0);  // the stream goes on: no new parameter sets
      EXPECT_TRUE(decoder.decode(payload, w, h));
      total += payload.size();
    }
    return total / 10;
  };
  // The first frame carries the block, so it is sent before `average`, which expects none.
  ASSERT_TRUE(decoder.decode(encode_one(*encoder, noise(w, h, 0), w, h), w, h));
  encoder->set_bitrate(8'000'000);
  const std::size_t high = average(100);
  encoder->set_bitrate(300'000);
  average(200);  // the rate-control buffer empties
  const std::size_t low = average(300);
  // The rate falls from 8 Mb/s to 300 kb/s, about 27 times; a fall to under a quarter is enough to
  // show that the change was taken up.
  EXPECT_LT(low * 4, high) << "high " << high << " low " << low;
  // 300 kb/s at 60 frames a second is about 625 bytes a frame; allow the buffer's slack.
  EXPECT_LT(low, 4000u);
}

// The one decoder outlives both encoders: the block of the 640-wide stream has to replace the
// 320-wide session it is still running.
TEST(VideoCodec, EveryNewEncoderSendsItsBlockAndTheDecoderFollows) {
  Decoder decoder;
  for (std::uint32_t w : {320u, 640u}) {
    auto encoder = Encoder::create(w, 240);
    ASSERT_TRUE(encoder);
    encoder->set_bitrate(0);  // none set yet: nothing changes
    const Bytes first = encode_one(*encoder, screen(w, 240, 0), w, 240);
    EXPECT_GT(block_length(first), 0);
    ASSERT_TRUE(decoder.decode(first, w, 240));
    encoder->set_bitrate(2'000'000);
    const Bytes second = encode_one(*encoder, screen(w, 240, 1), w, 240);
    // A new bit rate in the middle of a stream must not bring a second block.
    EXPECT_EQ(block_length(second), 0);
    ASSERT_TRUE(decoder.decode(second, w, 240));
  }
}

// Decoder errors by their exact text, and what state each error leaves behind. The shared frames
// are only read; tests that alter a payload work on a copy.
class VideoDecoderErrors : public ::testing::Test {
 protected:
  // The first two frames of one 800 × 600 stream, made once for the suite.
  static void SetUpTestSuite() {
    auto encoder = Encoder::create(800, 600);
    ASSERT_TRUE(encoder);
    // Elements in braces are evaluated left to right, so the frame with the block is encoded
    // first. The pointers set below stay valid as long as `frames_` is not changed again.
    frames_ = {encode_one(*encoder, screen(800, 600, 0), 800, 600),
               encode_one(*encoder, screen(800, 600, 1), 800, 600)};
    first_ = &frames_[0];
    second_ = &frames_[1];
  }
  // The payload must be one that splits, since the result is used unchecked. The bytes are copied
  // out, so they do not depend on the payload afterwards.
  static Bytes block_of(const Bytes& payload) {
    auto parts = split_payload(payload);
    return Bytes(parts->block.begin(), parts->block.end());
  }
  static Bytes sample_of(const Bytes& payload) {
    auto parts = split_payload(payload);
    return Bytes(parts->sample.begin(), parts->sample.end());
  }
  // Turns success into the text "decoded", so one comparison covers both outcomes. The decoder
  // comes by reference because its state carries over from call to call.
  static std::string error_of(Decoder& decoder, const Bytes& payload, std::uint32_t w = 800,
                              std::uint32_t h = 600) {
    auto picture = decoder.decode(payload, w, h);
    return picture ? "decoded" : picture.error().text();
  }
  static inline std::vector<Bytes> frames_;
  static inline const Bytes* first_ = nullptr;
  static inline const Bytes* second_ = nullptr;
};

TEST_F(VideoDecoderErrors, ShortAndMisplacedPayloads) {
  Decoder decoder;
  EXPECT_EQ(error_of(decoder, {0x00}), "short video frame");
  // The length announces a block of 5 bytes, but only 4 follow.
  EXPECT_EQ(error_of(decoder, {0x00, 0x05, 1, 2, 3, 4}), "short video frame");
  EXPECT_EQ(error_of(decoder, *second_), "video of another size");
  EXPECT_EQ(error_of(decoder, *first_), "decoded");
  EXPECT_EQ(error_of(decoder, *second_), "decoded");
  // Without a block the size may not change, even while the session is running.
  EXPECT_EQ(error_of(decoder, *second_, 1024, 768), "video of another size");
}

TEST_F(VideoDecoderErrors, BadBlocksLeaveTheDecoderWithoutASession) {
  const Bytes block = block_of(*first_);
  const auto sets = parse_block(block);
  ASSERT_TRUE(sets);
  const Bytes sps(sets->sps.begin(), sets->sps.end());
  const Bytes pps(sets->pps.begin(), sets->pps.end());
  const Bytes sample = sample_of(*first_);
  struct Case {
    const char* name;
    Bytes block;
    const char* error;
  };
  const Case cases[] = {
      {"empty pps", make_block(sps, {}), "bad video header"},
      {"empty sps", make_block({}, pps), "bad video header"},
      {"one byte", {0x00}, "bad video header"},
      {"sps overruns", {0x00, 0x09, 0x67, 0x42}, "bad video header"},
      {"no pps length", {0x00, 0x01, 0x67, 0x00}, "bad video header"},
      {"pps overruns",
       [&] {
         Bytes b = make_block(sps, pps);
         // This is the high byte of the PPS length, just after the SPS length and the SPS. 0x40
         // there announces at least 16384 bytes.
         b[2 + sps.size()] = 0x40;
         return b;
       }(),
       "bad video header"},
      {"swapped sets", make_block(pps, sps), "reading the video header failed (-1094995529)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running session. The bad block ends it, so the second frame, good in
    // itself, is then refused.
    Decoder decoder;
    EXPECT_EQ(error_of(decoder, *first_), "decoded");
    EXPECT_EQ(error_of(decoder, make_payload(c.block, sample)), c.error);
    EXPECT_EQ(error_of(decoder, *second_), "video started in the middle");
    EXPECT_EQ(error_of(decoder, *first_), "decoded");  // a good block brings it back
  }
}

TEST_F(VideoDecoderErrors, BlockWithoutSampleKeepsTheNewSession) {
  Decoder decoder;
  // The block is taken before the missing sample is noticed, so the sample can follow in a payload
  // without a block.
  EXPECT_EQ(error_of(decoder, make_payload(block_of(*first_), {})), "empty video frame");
  EXPECT_EQ(error_of(decoder, make_payload({}, sample_of(*first_))), "decoded");
  EXPECT_EQ(error_of(decoder, *second_), "decoded");
}

TEST_F(VideoDecoderErrors, RefusesHugeAnnouncedSizesBeforeAllocating) {
  Decoder decoder;
  EXPECT_EQ(error_of(decoder, *first_, 100000, 100000), "video too large");
  // 16384 × 16384 pixels of 4 bytes would be 1 GiB.
  EXPECT_EQ(error_of(decoder, *first_, 16384, 16384), "video too large");
  EXPECT_EQ(error_of(decoder, *first_, 0, 600), "video too large");
  // The refused first frame left no session for this one to continue.
  EXPECT_EQ(error_of(decoder, *second_, 0, 600), "video started in the middle");
  EXPECT_EQ(error_of(decoder, *first_), "decoded");
}

TEST_F(VideoDecoderErrors, SurvivesDamagedPayloads) {
  // Whatever the damage, an error or a picture of the announced size; never a crash.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Decoder decoder;
    // Even rounds damage a first frame given to a new decoder; odd rounds damage a second frame
    // after a good first one, to reach a running session.
    Bytes payload = (round % 2 == 0) ? *first_ : *second_;
    if (round % 2 == 1) {
      ASSERT_EQ(error_of(decoder, *first_), "decoded");
    }
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) payload[random() % payload.size()] ^= 1u << (random() % 8);
    // Cuts every fifth round short, possibly to nothing. Rounds 0, 5, 10 and so on alternate
    // between even and odd, so both kinds of frame get cut.
    if (round % 5 == 0) payload.resize(random() % payload.size());
    auto picture = decoder.decode(payload, 800, 600);
    if (picture) {
      EXPECT_EQ(picture->bgra.size(), 800u * 600 * 4);
    } else {
      EXPECT_FALSE(picture.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace qm::video
