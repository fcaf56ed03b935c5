// Several viewers of one display: one capture for all, and each viewer served as if alone.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <set>

#include "agent/capture/display_feed.hpp"
#include "agent/session/video_stream.hpp"
#include "client/video/decoder.hpp"
#include "client/video/payload.hpp"
#include "tests/agent/session/session_support.hpp"
#include "tools/x_server.hpp"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::demo_picture;
using testing::eventually;
using testing::header;
using testing::Loop;
using testing::mean_difference;
using testing::paint;
using testing::send;

// One viewer of the shared computer: its session, what it received, its frame loop.
struct Viewer {
  Viewer(std::shared_ptr<qm::testing::FakeHost> host, const std::string& name, std::uint32_t width,
         bool acks = true, bool video = false)
      : session(ViewerSession::create(std::move(host), name)) {
    EXPECT_TRUE(send(*session, ViewerMessage::View{true, width, std::nullopt, video, false}));
    if (acks) {
      collector.on_frame(
          [s = session.get()](const FrameHeader& h) { (void)send(*s, ViewerMessage::Ack{h.seq}); });
    }
    loop.emplace(session, collector);
  }
  std::size_t frames() { return collector.count<AgentMessage::Frame>(); }

  std::shared_ptr<ViewerSession> session;
  Collector collector;
  std::optional<Loop> loop;
};

// The demo's scenes are still pictures: a screen that does not change for ten minutes.
class StillDemo {
 public:
  StillDemo() { setenv("QUILLMERE_DEMO_SWITCH", "600000", 1); }
  ~StillDemo() { unsetenv("QUILLMERE_DEMO_SWITCH"); }
};

class SharedFeed : public ::testing::Test {
 protected:
  std::shared_ptr<qm::testing::FakeHost> host_ = std::make_shared<qm::testing::FakeHost>();
};

TEST_F(SharedFeed, OneCaptureForAllViewersEndingWithTheLast) {
  ASSERT_EQ(capture::DisplayFeed::running(), 0u);
  auto a = std::make_unique<Viewer>(host_, "viewer-a", 640);
  auto b = std::make_unique<Viewer>(host_, "viewer-b", 640);
  ASSERT_TRUE(a->collector.wait_for<AgentMessage::Frame>(1));
  ASSERT_TRUE(b->collector.wait_for<AgentMessage::Frame>(1));
  EXPECT_EQ(capture::DisplayFeed::running(), 1u);
  a.reset();
  const std::size_t seen = b->frames();
  ASSERT_TRUE(b->collector.wait_for<AgentMessage::Frame>(seen + 3));
  EXPECT_EQ(capture::DisplayFeed::running(), 1u);
  b.reset();
  EXPECT_EQ(capture::DisplayFeed::running(), 0u);
}

TEST_F(SharedFeed, AViewerJoiningGetsTheWholePictureAsTheFirstViewerDid) {
  StillDemo still;
  Viewer a(host_, "viewer-a", 640);
  ASSERT_TRUE(a.collector.wait_for<AgentMessage::Frame>(1));
  Viewer b(host_, "viewer-b", 640);
  ASSERT_TRUE(b.collector.wait_for<AgentMessage::Frame>(1));
  const auto first_a = a.collector.all<AgentMessage::Frame>()[0];
  const auto first_b = b.collector.all<AgentMessage::Frame>()[0];
  // The same still picture at the same quality: the very same strips, encoded once.
  EXPECT_EQ(header(first_b).strips, header(first_a).strips);
  EXPECT_TRUE(first_b.payload == first_a.payload);
  std::uint32_t rows = 0;
  for (const Strip& s : header(first_b).strips) rows += s.height;
  EXPECT_EQ(rows, 400u);
  EXPECT_LT(mean_difference(paint(first_b), demo_picture(640, std::nullopt)), 4.0);
  EXPECT_EQ(header(first_b).seq, 1u);  // each viewer numbers its own frames
}

TEST_F(SharedFeed, ViewersAtDifferentWidthsEachGetTheirOwnSize) {
  StillDemo still;
  Viewer narrow(host_, "viewer-a", 640);
  Viewer wide(host_, "viewer-b", 1280);
  ASSERT_TRUE(narrow.collector.wait_for<AgentMessage::Frame>(1));
  ASSERT_TRUE(wide.collector.wait_for<AgentMessage::Frame>(1));
  const auto n = narrow.collector.all<AgentMessage::Frame>()[0];
  const auto w = wide.collector.all<AgentMessage::Frame>()[0];
  EXPECT_EQ(header(n).width, 640u);
  EXPECT_EQ(header(n).height, 400u);
  EXPECT_EQ(header(w).width, 1280u);
  EXPECT_EQ(header(w).height, 800u);
  EXPECT_LT(mean_difference(paint(n), demo_picture(640, std::nullopt)), 4.0);
  EXPECT_LT(mean_difference(paint(w), demo_picture(1280, std::nullopt)), 4.0);
}

TEST_F(SharedFeed, AStalledOrDepartedViewerDoesNotHoldUpAnother) {
  // The moving demo: a new picture every frame.
  Viewer stalled(host_, "viewer-a", 640, /*acks=*/false);
  Viewer b(host_, "viewer-b", 640);
  ASSERT_TRUE(stalled.collector.wait_for<AgentMessage::Frame>(4));
  const std::size_t seen = b.frames();
  ASSERT_TRUE(b.collector.wait_for<AgentMessage::Frame>(seen + 10));
  EXPECT_EQ(stalled.frames(), 4u);  // its window is full, whatever the other one does

  stalled.loop.reset();
  const std::size_t after = b.frames();
  ASSERT_TRUE(b.collector.wait_for<AgentMessage::Frame>(after + 10));
  auto frames = b.collector.all<AgentMessage::Frame>();
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(header(frames[i]).seq, header(frames[i - 1]).seq + 1);
}

// H.264 viewers of the moving demo, acknowledging every frame unless told not to.
struct VideoViewer : Viewer {
  VideoViewer(std::shared_ptr<qm::testing::FakeHost> host, const std::string& name,
              std::uint32_t width, bool acks = true)
      : Viewer(std::move(host), name, width, acks, /*video=*/true) {}

  // Decodes every frame it got, in order, as its viewer would; the decoded pictures by the
  // frames' samples. Fails the test on the first frame that is not video or does not decode.
  std::map<Bytes, Bytes> decode_all() {
    std::map<Bytes, Bytes> out;
    video::Decoder decoder;
    std::uint64_t seq = 0;
    for (const auto& f : collector.all<AgentMessage::Frame>()) {
      const FrameHeader& h = header(f);
      EXPECT_EQ(h.seq, ++seq);
      EXPECT_EQ(h.encoding, Encoding::H264) << h.seq;
      if (h.encoding != Encoding::H264) continue;
      auto decoded = decoder.decode(f.payload, h.width, h.height);
      EXPECT_TRUE(decoded) << h.seq << ": " << decoded.error().text();
      if (!decoded) return out;
      out[sample_of(f)] = decoded->bgra;
    }
    return out;
  }
  static Bytes sample_of(const testing::Received& f) {
    auto split = video::split_payload(f.payload);
    EXPECT_TRUE(split);
    return split ? Bytes(split->sample.begin(), split->sample.end()) : Bytes{};
  }
};

// Whether an H.264 sample (AVCC units) holds an IDR picture, where decoding may start.
bool is_key(ByteView sample) {
  while (sample.size() > 4) {
    const std::size_t length = (std::size_t{sample[0]} << 24) | (std::size_t{sample[1]} << 16) |
                               (std::size_t{sample[2]} << 8) | sample[3];
    if (length == 0 || length > sample.size() - 4) return false;
    if ((sample[4] & 0x1f) == 5) return true;
    sample = sample.subspan(4 + length);
  }
  return false;
}

TEST_F(SharedFeed, TwoVideoViewersShareOneEncoderAndAJoinerStartsOnAKeyFrame) {
  ASSERT_EQ(VideoStream::open(), 0u);
  VideoViewer a(host_, "viewer-a", 640);
  ASSERT_TRUE(a.collector.wait_for<AgentMessage::Frame>(3));
  VideoViewer b(host_, "viewer-b", 640);
  // b starts on an encoder of its own and moves to a's at the next key frame (within a second).
  ASSERT_TRUE(eventually([&] { return VideoStream::open() == 1 && b.frames() > 5; }));
  const std::size_t seen = b.frames();
  ASSERT_TRUE(b.collector.wait_for<AgentMessage::Frame>(seen + 20));
  a.loop.reset();
  b.loop.reset();

  const auto first = b.collector.all<AgentMessage::Frame>()[0];
  EXPECT_TRUE(is_key(VideoViewer::sample_of(first)));
  // Both decode every frame; the frames of one encoding decode to the same picture for both,
  // and the first of them b got was a key frame carrying its parameter sets.
  const auto pictures_a = a.decode_all();
  const auto pictures_b = b.decode_all();
  std::size_t shared = 0;
  bool first_shared = true;
  for (const auto& f : b.collector.all<AgentMessage::Frame>()) {
    const auto in_a = pictures_a.find(VideoViewer::sample_of(f));
    if (in_a == pictures_a.end()) continue;
    if (first_shared) {
      EXPECT_TRUE(is_key(VideoViewer::sample_of(f)));
      EXPECT_FALSE(video::split_payload(f.payload)->block.empty());
      first_shared = false;
    }
    EXPECT_TRUE(pictures_b.at(in_a->first) == in_a->second);
    ++shared;
  }
  EXPECT_GE(shared, 15u);
}

TEST_F(SharedFeed, AStalledVideoViewerChangesNothingForTheOther) {
  VideoViewer stalled(host_, "viewer-a", 640, /*acks=*/false);
  VideoViewer b(host_, "viewer-b", 640);
  ASSERT_TRUE(stalled.collector.wait_for<AgentMessage::Frame>(4));
  const std::size_t seen = b.frames();
  ASSERT_TRUE(b.collector.wait_for<AgentMessage::Frame>(seen + 60));
  EXPECT_EQ(stalled.frames(), 4u);
  b.loop.reset();
  // Every frame b got decodes in order, however far behind the stalled one fell.
  EXPECT_FALSE(b.decode_all().empty());
}

TEST_F(SharedFeed, VideoViewersAtDifferentSizesHaveTheirOwnEncoders) {
  VideoViewer narrow(host_, "viewer-a", 640);
  VideoViewer wide(host_, "viewer-b", 1280);
  ASSERT_TRUE(narrow.collector.wait_for<AgentMessage::Frame>(10));
  ASSERT_TRUE(wide.collector.wait_for<AgentMessage::Frame>(10));
  EXPECT_EQ(VideoStream::open(), 2u);
  narrow.loop.reset();
  wide.loop.reset();
  EXPECT_EQ(header(narrow.collector.all<AgentMessage::Frame>()[0]).width, 640u);
  EXPECT_EQ(header(wide.collector.all<AgentMessage::Frame>()[0]).width, 1280u);
  EXPECT_FALSE(narrow.decode_all().empty());
  EXPECT_FALSE(wide.decode_all().empty());
  EXPECT_EQ(VideoStream::open(), 0u);
}

// Paints every frame a viewer got onto one picture.
capture::Picture shown(Collector& collector) {
  capture::Picture out;
  for (const auto& f : collector.all<AgentMessage::Frame>()) out = paint(f, out);
  return out;
}

TEST(X11SharedFeed, TwoViewersGetTheSameStripsForOneChange) {
  qm::testing::XServer x(640, 480);
  ASSERT_TRUE(x.ok());
  // Connected before the sessions start: libXau's connection set-up is not safe to run on
  // two threads at once, and the sessions connect on theirs.
  qm::testing::XPainter painter;
  ASSERT_TRUE(painter.ok());
  auto host = std::make_shared<qm::testing::DesktopHost>();
  Viewer a(host, "viewer-a", 640);
  Viewer b(host, "viewer-b", 640);
  ASSERT_TRUE(a.collector.wait_for<AgentMessage::Frame>(1));
  ASSERT_TRUE(b.collector.wait_for<AgentMessage::Frame>(1));

  // One change: a green window appears over rows 200 to 259.
  const xcb_window_t window = painter.window(100, 200, 300, 60);
  painter.fill(0, 0, 300, 60, 0x00ff00, window);
  auto green_at = [](const capture::Picture& p, std::uint32_t px, std::uint32_t py) {
    if (p.width != 640 || p.height != 480) return false;
    const std::uint8_t* rgb = p.pixels.data() + (std::size_t{py} * 640 + px) * 3;
    return rgb[0] < 40 && rgb[1] > 200 && rgb[2] < 40;
  };
  // Both come to show the same picture, the window in it.
  ASSERT_TRUE(eventually([&] {
    capture::Picture pa = shown(a.collector), pb = shown(b.collector);
    return green_at(pa, 250, 230) && pa == pb;
  }));

  // After the whole first picture, each got exactly the strips the window's rows lie in.
  auto strips_since_first = [](Collector& collector) {
    std::set<std::uint32_t> ys;
    auto frames = collector.all<AgentMessage::Frame>();
    for (std::size_t i = 1; i < frames.size(); ++i)
      for (const Strip& s : header(frames[i]).strips) ys.insert(s.y);
    return ys;
  };
  const std::set<std::uint32_t> window_strips{192, 224, 256};  // 32-row strips over 200..259
  EXPECT_EQ(strips_since_first(a.collector), window_strips);
  EXPECT_EQ(strips_since_first(b.collector), window_strips);
}

// A scaled viewer's picture is kept up to date a band at a time; after a run of changes it
// must still be the screen, scaled.
TEST(X11SharedFeed, AScaledViewerFollowsChangesAllOverTheScreen) {
  qm::testing::XServer x(640, 480);
  ASSERT_TRUE(x.ok());
  qm::testing::XPainter painter;
  painter.fill(0, 0, 640, 480, 0x000000);
  // Opened before the session starts (see above); drained of frames once the painting is done.
  auto reference = capture::Source::screen(2, std::nullopt);
  ASSERT_TRUE(reference) << reference.error().text();
  auto host = std::make_shared<qm::testing::DesktopHost>();
  Viewer viewer(host, "viewer-a", 320);
  ASSERT_TRUE(viewer.collector.wait_for<AgentMessage::Frame>(1));
  const std::uint32_t colours[] = {0xffffff, 0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
  for (int i = 0; i < 10; ++i) {
    painter.fill(40 * i, 47 * i, 200, 30, colours[i % 5]);
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(reference->update(10s).value());
  while (reference->update(700ms).value()) {
  }
  const capture::Picture expected = **reference->picture(320);
  // Compared strip by strip, so that one stale band cannot hide in the average.
  auto worst_strip = [&] {
    const capture::Picture got = shown(viewer.collector);
    if (got.width != expected.width || got.height != expected.height) return 255.0;
    double worst = 0;
    for (std::uint32_t y = 0; y < got.height; y += 16) {
      double sum = 0;
      const std::size_t from = std::size_t{y} * got.width * 3;
      const std::size_t to = std::min<std::size_t>(from + 16 * got.width * 3, got.pixels.size());
      for (std::size_t i = from; i < to; ++i)
        sum += std::abs(int(got.pixels[i]) - int(expected.pixels[i]));
      worst = std::max(worst, sum / static_cast<double>(to - from));
    }
    return worst;
  };
  EXPECT_TRUE(eventually([&] { return worst_strip() < 6.0; })) << worst_strip();
}

}  // namespace
}  // namespace qm::session
