/*
 * Tests screen recording, monitor listing and pixel conversion against X servers started for the
 * purpose. A painter draws known colours, the recorder turns them into frames, and the tests
 * compare pixels and then recycle the buffer into the pool the recorder draws from. That pool
 * holds three buffers, so a test that keeps frames without giving them back would starve the
 * recorder. The recorder tests in the fixture run twice, once for each way of noticing changes.
 * The conversion and scaling tests at the end need no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/permissions/permissions.hpp"
#include "platform/screen/monitors.hpp"
#include "platform/screen/pixels.hpp"
#include "platform/screen/recorder.hpp"
#include "tools/x_server.hpp"

namespace qm::screen {
namespace {

using namespace std::chrono_literals;
using testing::XPainter;
using testing::XServer;

constexpr auto patience = 10s;  // generous: many builds share the machine

// Rows lie one after another without padding, four bytes a pixel: in a frame 640 wide, (10, 10)
// starts at byte (10 * 640 + 10) * 4 = 25640. The bytes come back in stored order, so what they
// mean depends on the frame's format.
std::array<std::uint8_t, 4> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Waits for the next frame, skipping none.
Received next_frame(Recorder& r) {
  return r.wait(patience);
}

// The bool parameter goes into the recorder's options and picks how changes are noticed: true runs
// as "Damage", false as "Compare". Both must pass the same tests.
class ScreenRecorder : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(painter_.ok());
  }
  // Gives null if the recorder can't be opened, so callers assert on the pointer before using it.
  // A failed start is recorded as a test failure, but the recorder is still returned.
  std::unique_ptr<Recorder> open(const Monitor& m) {
    auto r = open_recorder(m, {60, pool_, GetParam()});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return nullptr;
    EXPECT_TRUE((*r)->start());
    return std::move(*r);
  }
  // Moves the pixels out, so the frame must not be read afterwards.
  void give_back(Received& got) { pool_->recycle(std::move(got.frame.pixels)); }

  // The order of these members matters: the server is built before the painter that draws on it,
  // and destroyed after it.
  XServer x_{640, 480};
  XPainter painter_;
  std::shared_ptr<FramePool> pool_ = std::make_shared<FramePool>(3);
};

TEST_P(ScreenRecorder, DeliversChangesOnlyAndTheirColours) {
  // Painted before the recorder opens, so that the first frame has a known colour.
  painter_.fill(0, 0, 640, 480, 0x102030);
  auto recorder = open({0, true, 0, 0, 640, 480});
  ASSERT_TRUE(recorder);

  // The first frame comes without any change after the start; later ones need a change.
  Received first = next_frame(*recorder);
  ASSERT_EQ(first.kind, Received::Kind::Frame);
  EXPECT_EQ(first.frame.width, 640u);
  EXPECT_EQ(first.frame.height, 480u);
  EXPECT_EQ(pixel(first.frame, 10, 10), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 255}));
  give_back(first);

  // A still screen gives nothing new.
  EXPECT_EQ(recorder->wait(400ms).kind, Received::Kind::TimedOut);

  painter_.fill(100, 200, 50, 20, 0xff8000);
  Received changed = next_frame(*recorder);
  ASSERT_EQ(changed.kind, Received::Kind::Frame);
  // The rectangle covers columns 100 to 149 and rows 200 to 219. (120, 210) lies inside it and
  // (99, 210) is the last column left of it, which must keep the old colour.
  EXPECT_EQ(pixel(changed.frame, 120, 210), (std::array<std::uint8_t, 4>{0xff, 0x80, 0x00, 255}));
  EXPECT_EQ(pixel(changed.frame, 99, 210), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 255}));
  give_back(changed);
  recorder->stop().value();
}

// The recorder fetches and converts only the rows that changed; every frame must still be the
// whole screen, whichever buffer of the pool it lands in.
TEST_P(ScreenRecorder, EveryFrameIsTheWholeScreenWhateverRowsChanged) {
  // What the screen should hold, kept by hand in the same layout as a frame so that the two can be
  // compared byte for byte.
  Frame model{640, 480, Bytes(640 * 480 * 4)};
  // Draws on the server and in the model alike. Painting around this helper would leave the model
  // behind, and no later frame would match.
  auto paint = [&](int x, int y, int w, int h, std::uint32_t rgb) {
    painter_.fill(x, y, w, h, rgb);
    for (int row = y; row < y + h; ++row) {
      for (int col = x; col < x + w; ++col) {
        std::uint8_t* p = model.pixels.data() + (std::size_t(row) * 640 + col) * 4;
        p[0] = rgb >> 16, p[1] = (rgb >> 8) & 0xff, p[2] = rgb & 0xff, p[3] = 255;
      }
    }
  };
  paint(0, 0, 640, 480, 0x203040);
  auto recorder = open({0, true, 0, 0, 640, 480});
  ASSERT_TRUE(recorder);
  Received first = next_frame(*recorder);
  ASSERT_EQ(first.kind, Received::Kind::Frame);
  std::optional<Received> held;  // one frame kept back for a while, so buffers go out of turn
  held.emplace(std::move(first));
  // The steps include single rows, the bottom row, a full-height strip and an area that overlaps
  // an earlier one: the fourth step crosses rows 12 to 14 of the first. A buffer that missed an
  // older change shows up as a mismatch later on.
  struct Step {
    int x, y, w, h;
    std::uint32_t rgb;
  } steps[] = {{10, 10, 50, 5, 0xff0000},   {300, 400, 200, 70, 0x00ff00},
               {0, 200, 640, 1, 0x0000ff},  {20, 12, 10, 100, 0xffff00},
               {600, 0, 40, 480, 0x00ffff}, {100, 100, 30, 30, 0xff00ff},
               {0, 479, 640, 1, 0xffffff},  {200, 300, 10, 10, 0x808080}};
  int n = 0;
  for (const Step& step : steps) {
    paint(step.x, step.y, step.w, step.h, step.rgb);
    Received got;
    const auto until = std::chrono::steady_clock::now() + patience;
    // A frame may be grabbed before the paint has landed, so frames are read until one equals the
    // model. Those that don't match go back at once, or the pool would run dry while waiting.
    for (;;) {
      got = next_frame(*recorder);
      ASSERT_EQ(got.kind, Received::Kind::Frame) << n;
      if (std::equal(got.frame.pixels.begin(), got.frame.pixels.end(), model.pixels.begin())) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "frame " << n << " never matched";
      give_back(got);
    }
    // When present, the changed rows are ranges with the end left out: the step at row 479 needs a
    // range that ends at 480 or later. The check asks for the step's first row only.
    if (got.frame.changed) {
      bool covered = false;
      for (auto [top, end] : *got.frame.changed)
        covered = covered || (top <= std::uint32_t(step.y) && std::uint32_t(step.y) < end);
      EXPECT_TRUE(covered) << n;
    }
    // The held frame is swapped at the third and sixth step: it goes back here, and the frame just
    // read takes its place below. The recorder thus works with two buffers, and not the same two
    // throughout.
    if (++n % 3 == 0 && held) {
      give_back(*held);
      held.reset();
    }
    if (!held) {
      held.emplace(std::move(got));
    } else {
      give_back(got);
    }
  }
  if (held) give_back(*held);
  recorder->stop().value();
}

TEST_P(ScreenRecorder, SeesDrawingInsideOtherWindows) {
  auto recorder = open({0, true, 0, 0, 640, 480});
  ASSERT_TRUE(recorder);
  Received first = next_frame(*recorder);
  ASSERT_EQ(first.kind, Received::Kind::Frame);
  give_back(first);

  // The colour is drawn in a child window, not on the root, and must still reach the recorder.
  xcb_window_t w = painter_.window(200, 100, 100, 100);
  painter_.fill(0, 0, 100, 100, 0xc0ffee, w);
  // Mapping and painting may come as separate frames; the paint shows up soon.
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    Received got = next_frame(*recorder);
    ASSERT_EQ(got.kind, Received::Kind::Frame);
    // The window covers 200 to 299 across and 100 to 199 down, so (250, 150) is in its middle.
    seen = pixel(got.frame, 250, 150) == std::array<std::uint8_t, 4>{0xc0, 0xff, 0xee, 255};
    give_back(got);
  }
  EXPECT_TRUE(seen);
  // Coordinates are relative to the window: 10 and 10 inside it become 210 and 110 on the screen,
  // and the point tested below, (215, 115), falls within the square.
  painter_.fill(10, 10, 20, 20, 0x123456, w);
  Received again = next_frame(*recorder);
  ASSERT_EQ(again.kind, Received::Kind::Frame);
  EXPECT_EQ(pixel(again.frame, 215, 115), (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 255}));
  give_back(again);
}

TEST_P(ScreenRecorder, IgnoresChangesOutsideItsMonitor) {
  // A monitor made by hand that covers the right half of the server's screen.
  auto recorder = open({7, false, 320, 0, 320, 480});
  ASSERT_TRUE(recorder);
  Received first = next_frame(*recorder);
  ASSERT_EQ(first.kind, Received::Kind::Frame);
  EXPECT_EQ(first.frame.width, 320u);
  give_back(first);

  painter_.fill(0, 0, 300, 480, 0x00ff00);  // the left half only
  EXPECT_EQ(recorder->wait(400ms).kind, Received::Kind::TimedOut);

  painter_.fill(330, 5, 4, 4, 0x0000ff);
  Received changed = next_frame(*recorder);
  ASSERT_EQ(changed.kind, Received::Kind::Frame);
  // Frame coordinates start at the monitor's corner: the square at screen column 330 begins at 330
  // - 320 = 10, so (11, 6) is inside it.
  EXPECT_EQ(pixel(changed.frame, 11, 6), (std::array<std::uint8_t, 4>{0, 0, 0xff, 255}));
  give_back(changed);
}

TEST_P(ScreenRecorder, EndsWhenTheServerGoes) {
  auto recorder = open({0, true, 0, 0, 640, 480});
  ASSERT_TRUE(recorder);
  Received first = next_frame(*recorder);
  ASSERT_EQ(first.kind, Received::Kind::Frame);
  give_back(first);
  x_.stop();
  // Frames already waiting may come before the end, and a wait may time out first. Fifty waits of
  // 200 ms allow about ten seconds.
  Received got;
  for (int i = 0; i < 50 && got.kind != Received::Kind::Ended; ++i) {
    got = recorder->wait(200ms);
    if (got.kind == Received::Kind::Frame) give_back(got);
  }
  EXPECT_EQ(got.kind, Received::Kind::Ended);
}

INSTANTIATE_TEST_SUITE_P(ChangeWatch, ScreenRecorder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Damage" : "Compare"; });

TEST(ScreenRecorderPool, KeepsOnlyTheNewestFramesWhenTheReaderLags) {
  XServer x(320, 240);
  ASSERT_TRUE(x.ok());
  XPainter painter;
  auto pool = std::make_shared<FramePool>(3);
  auto recorder = open_recorder({0, true, 0, 0, 320, 240}, {60, pool});
  ASSERT_TRUE(recorder) << recorder.error().text();
  ASSERT_TRUE((*recorder)->start());
  // Many changes while nobody reads: the recorder never needs a fourth buffer.
  for (std::uint32_t i = 1; i <= 20; ++i) {
    // The counter is the colour, so each fill differs from the one before and counts as a change.
    painter.fill(0, 0, 320, 240, i);
    std::this_thread::sleep_for(20ms);
  }
  painter.fill(0, 0, 320, 240, 0xabcdef);
  // The last colour shows up in the frames that wait.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    Received got = (*recorder)->wait(patience);
    ASSERT_EQ(got.kind, Received::Kind::Frame);
    // Red and green are enough: the colours 1 to 20 have zero in both.
    seen = got.frame.pixels[0] == 0xab && got.frame.pixels[1] == 0xcd;
    pool->recycle(std::move(got.frame.pixels));
  }
  EXPECT_TRUE(seen);
}

TEST(ScreenMonitors, PrivateServerShowsItsScreen) {
  XServer x(800, 600);
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(permissions::screen());
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().text();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 800u);
  EXPECT_EQ((*monitors)[0].height, 600u);
}

TEST(ScreenMonitors, RandrMonitorsAreListedWithNames) {
  XServer x(1280, 480);
  ASSERT_TRUE(x.ok());
  // The geometry is width/mm x height/mm + x + y. The star marks the primary monitor and is quoted
  // to keep the shell from expanding it.
  ASSERT_EQ(testing::run_command("xrandr --setmonitor QM-LEFT 640/100x480/100+0+0 none && "
                                 "xrandr --setmonitor '*QM-RIGHT' 640/100x480/100+640+0 none"),
            0);
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().text();
  // The monitors are looked up by name rather than by count or position, so others in the list do
  // no harm.
  int found = 0;
  for (const Monitor& m : *monitors) {
    auto name = monitor_name(m.id);
    ASSERT_TRUE(name);
    if (*name == "QM-LEFT") {
      ++found;
      EXPECT_EQ(m.x, 0);
      EXPECT_FALSE(m.primary);
    }
    if (*name == "QM-RIGHT") {
      ++found;
      EXPECT_EQ(m.x, 640);
      EXPECT_EQ(m.width, 640u);
      EXPECT_TRUE(m.primary);
    }
  }
  EXPECT_EQ(found, 2);
}

TEST(ScreenMonitors, NoDisplayIsAnError) {
  const char* old = std::getenv("DISPLAY");
  // Copied, because changing the variable may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":9999", 1);
  auto monitors = list_monitors();
  EXPECT_FALSE(permissions::screen());
  // Restored before the assertions: a failed ASSERT leaves the test at once, and later tests would
  // inherit the wrong display. A variable that was unset is unset again, not left empty.
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error().text(), "can't open the X display :9999");
}

// Asked for the server's own order, a recorder hands its pixels over as they came.
TEST(ScreenRecorderFormat, ServerOrderFramesHoldTheServersBytes) {
  XServer x(320, 240);
  ASSERT_TRUE(x.ok());
  XPainter painter;
  painter.fill(0, 0, 320, 240, 0xabcdef);
  auto pool = std::make_shared<FramePool>(3);
  RecordOptions options{60, pool};
  options.format = PixelFormat::Bgrx;
  auto recorder = open_recorder({0, true, 0, 0, 320, 240}, options);
  ASSERT_TRUE(recorder) << recorder.error().text();
  ASSERT_TRUE((*recorder)->start());
  Received got = (*recorder)->wait(patience);
  ASSERT_EQ(got.kind, Received::Kind::Frame);
  EXPECT_EQ(got.frame.format, PixelFormat::Bgrx);
  const auto p = pixel(got.frame, 160, 120);
  // 0xabcdef lies in memory as ef, cd, ab. The fourth byte is padding in this order, so it isn't
  // compared.
  EXPECT_EQ((std::array<std::uint8_t, 3>{p[0], p[1], p[2]}),
            (std::array<std::uint8_t, 3>{0xef, 0xcd, 0xab}));
  EXPECT_LE(got.frame.grabbed.started, got.frame.grabbed.ended);
  pool->recycle(std::move(got.frame.pixels));

  // Three-byte pixels are no format a recorder can be opened with.
  options.format = PixelFormat::Rgb;
  EXPECT_FALSE(open_recorder({0, true, 0, 0, 320, 240}, options));
}

TEST(ScreenPixels, ServerPixelsToRgb) {
  const std::uint8_t bgrx[] = {1, 2, 3, 0, 10, 20, 30, 99};
  std::uint8_t rgb[6];
  bgrx_to_rgb(bgrx, rgb, 2, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(rgb, rgb + 6),
            (std::vector<std::uint8_t>{3, 2, 1, 30, 20, 10}));
}

TEST(ScreenPixels, ConvertsAndScales) {
  const std::uint8_t bgrx[] = {1, 2, 3, 0, 10, 20, 30, 99};
  std::uint8_t rgba[8];
  // The fourth source byte is ignored: 0 and 99 both turn into an alpha of 255.
  bgrx_to_rgba(bgrx, rgba, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(rgba, rgba + 8),
            (std::vector<std::uint8_t>{3, 2, 1, 255, 30, 20, 10, 255}));

  std::uint8_t rgb[6];
  rgba_to_rgb(rgba, rgb, 2, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(rgb, rgb + 6),
            (std::vector<std::uint8_t>{3, 2, 1, 30, 20, 10}));

  // Scaling keeps each half's colour (bilinear, so allow the filter's rounding).
  constexpr int w = 64, h = 30;
  std::vector<std::uint8_t> big(w * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &big[(y * w + x) * 4];
      p[0] = x < w / 2 ? 200 : 0, p[1] = 0, p[2] = x < w / 2 ? 0 : 200, p[3] = 255;
    }
  }
  std::vector<std::uint8_t> small(10 * 4 * 4);
  ASSERT_TRUE(scale_rgba(big.data(), w, h, small.data(), 10, 4));
  // The colours meet at column 5 of the small picture. Columns 1 and 8 are far enough from there
  // for the filter not to mix them.
  for (int y = 0; y < 4; ++y) {
    const std::uint8_t* left = &small[(y * 10 + 1) * 4];
    const std::uint8_t* right = &small[(y * 10 + 8) * 4];
    EXPECT_NEAR(left[0], 200, 3);
    EXPECT_NEAR(left[2], 0, 3);
    EXPECT_NEAR(right[0], 0, 3);
    EXPECT_NEAR(right[2], 200, 3);
    EXPECT_NEAR(left[3], 255, 3);
  }
  // A target without width is refused.
  EXPECT_FALSE(scale_rgba(big.data(), 64, 30, small.data(), 0, 4));
}

// Scaling some rows gives exactly what scaling everything gives there, so a picture can be
// kept up to date a band at a time.
TEST(Pixels, ScalingSomeRowsMatchesScalingAll) {
  constexpr std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
  std::uint32_t seed = 1;
  // Noise from a fixed seed: neighbouring rows differ, so a band scaled from the wrong source rows
  // can't match by luck, and a failure repeats.
  for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (auto [dw, dh] : {std::pair{1280u, 720u}, std::pair{640u, 360u}, std::pair{1000u, 562u}}) {
    std::vector<std::uint8_t> whole(std::size_t{dw} * dh * 4), bands(whole.size(), 0);
    ASSERT_TRUE(scale_rgba(src.data(), w, h, whole.data(), dw, dh));
    for (std::uint32_t top = 0; top < dh; top += 37) {
      // The last band is shorter, as 37 divides none of the heights: for 720 rows it starts at 703
      // and has 17.
      const std::uint32_t rows = std::min(37u, dh - top);
      ASSERT_TRUE(scale_rgba_rows(src.data(), w, h, bands.data(), dw, dh, top, rows));
    }
    EXPECT_TRUE(whole == bands) << dw;
  }
  std::vector<std::uint8_t> out(640 * 360 * 4);
  // Rows 300 to 360 would need 361 rows, one more than the target has.
  EXPECT_FALSE(scale_rgba_rows(src.data(), w, h, out.data(), 640, 360, 300, 61));
}

}  // namespace
}  // namespace qm::screen
