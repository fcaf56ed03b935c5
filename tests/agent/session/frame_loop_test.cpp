#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <future>

#include "agent/capture/source.hpp"
#include "agent/pace/pace.hpp"
#include "client/files/limits.hpp"
#include "client/video/decoder.hpp"
#include "protocol/base64.hpp"
#include "tests/agent/session/session_support.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::eventually;
using testing::Loop;
using testing::send;

using testing::demo_picture;
using testing::header;
using testing::mean_difference;
using testing::paint;

// The demo's scenes are still pictures: a screen that does not change for ten minutes.
class StillDemo {
 public:
  StillDemo() { setenv("QUILLMERE_DEMO_SWITCH", "600000", 1); }
  ~StillDemo() { unsetenv("QUILLMERE_DEMO_SWITCH"); }
};

class SessionLoop : public ::testing::Test {
 protected:
  void ack_every_frame() {
    collector_.on_frame(
        [s = session_.get()](const FrameHeader& h) { (void)send(*s, ViewerMessage::Ack{h.seq}); });
  }
  std::shared_ptr<qm::testing::FakeHost> host_ = std::make_shared<qm::testing::FakeHost>();
  std::shared_ptr<ViewerSession> session_ = ViewerSession::create(host_, "viewer-1");
  Collector collector_;
};

TEST_F(SessionLoop, HelloStateThenTheWholePictureThenChangedStrips) {
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(1));
  auto all = collector_.everything();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].message, AgentMessage(AgentMessage::Hello{Hello{4, "Studio", "linux"}}));
  auto* state = std::get_if<AgentMessage::State>(&all[1].message.value);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state.displays.size(), 2u);

  auto first = collector_.all<AgentMessage::Frame>()[0];
  FrameHeader h = header(first);
  EXPECT_EQ(h.seq, 1u);
  EXPECT_EQ(h.encoding, Encoding::Jpeg);
  EXPECT_EQ(h.width, 640u);
  EXPECT_EQ(h.height, 400u);
  std::uint32_t rows = 0;
  for (const Strip& s : h.strips) {
    EXPECT_EQ(s.y, rows);
    rows += s.height;
  }
  EXPECT_EQ(rows, 400u);
  capture::Picture shown = paint(first);
  EXPECT_LT(mean_difference(shown, demo_picture(640, std::nullopt)), 4.0);

  // The demo's moving block changes one band of rows; only its strips come again.
  ASSERT_TRUE(send(*session_, ViewerMessage::Ack{1}));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(2));
  auto second = collector_.all<AgentMessage::Frame>()[1];
  EXPECT_LT(header(second).strips.size(), h.strips.size() / 2);
  EXPECT_GE(header(second).strips.size(), 1u);
  shown = paint(second, shown);
  EXPECT_LT(mean_difference(shown, demo_picture(640, std::nullopt)), 4.0);

  // The second display is purple behind its window.
  ASSERT_TRUE(send(*session_, ViewerMessage::View{false, 640, 2, false, false}));
  ASSERT_TRUE(eventually([&] {
    (void)send(*session_, ViewerMessage::Ack{session_->last_sent()});
    auto frames = collector_.all<AgentMessage::Frame>();
    return mean_difference(paint(frames.back(), shown), demo_picture(640, 2)) < 4.0;
  }));
  // Input now points at the second display; the state itself did not change, so it was
  // sent only once.
  EXPECT_EQ(session_->input_area().x, 1440);
  EXPECT_EQ(collector_.count<AgentMessage::State>(), 1u);
}

TEST_F(SessionLoop, AViewerThatNeverAcknowledgesGetsOneWindowOfFrames) {
  ASSERT_TRUE(send(*session_, ViewerMessage::View{true, 320, std::nullopt, false, false}));
  ASSERT_TRUE(send(*session_, ViewerMessage::Pulse{}));
  ASSERT_TRUE(send(*session_, ViewerMessage::Ack{1000}));  // nothing sent yet: ignored
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(4));
  // The loop still turns: pulses keep coming while the frames wait.
  std::size_t pulses = collector_.count<AgentMessage::Pulse>();
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Pulse>(pulses + 2));
  EXPECT_EQ(collector_.count<AgentMessage::Frame>(), 4u);
  EXPECT_EQ(session_->acked(), 0u);

  ASSERT_TRUE(send(*session_, ViewerMessage::Ack{1000}));  // still beyond the last frame
  EXPECT_EQ(session_->acked(), 0u);
  ASSERT_TRUE(send(*session_, ViewerMessage::Ack{4}));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(5));
  ASSERT_TRUE(send(*session_, ViewerMessage::Ack{2}));  // older: changes nothing
  EXPECT_EQ(session_->acked(), 4u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(host_->mutex);
    return host_->latencies.size() >= 4;
  }));
}

TEST_F(SessionLoop, FramesCountTheInputsCarriedOut) {
  ASSERT_TRUE(send(*session_, ViewerMessage::View{true, 320, std::nullopt, false, false}));
  ack_every_frame();
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(*session_, ViewerMessage::Input{InputEvent::MouseMove{0.1 * i, 0.5}}));
  }
  ASSERT_TRUE(
      eventually([&] { return header(collector_.all<AgentMessage::Frame>().back()).inputs == 3; }));
  EXPECT_EQ(host_->input_count(), 3u);
}

TEST_F(SessionLoop, ClipboardGoesBothWaysWithoutEcho) {
  auto& board = *host_->board;
  auto offers = [&] {
    std::vector<AgentMessage::Clipboard> out;
    for (auto& r : collector_.all<AgentMessage::Clipboard>()) {
      out.push_back(std::get<AgentMessage::Clipboard>(r.message.value));
    }
    return out;
  };
  using Offer = AgentMessage::Clipboard;
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::State>(1));
  // Copied while the viewer looks elsewhere: never offered, not even later.
  ASSERT_TRUE(board.write("while away"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(send(*session_, ViewerMessage::View{true, 320, std::nullopt, false, false}));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(board.write("copied here"));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Clipboard>(1));
  EXPECT_EQ(offers(), (std::vector<Offer>{Offer{"copied here", 0}}));

  // The viewer's own text is not sent back; the next change is.
  ASSERT_TRUE(send(*session_, ViewerMessage::Clipboard{"from the viewer"}));
  ASSERT_TRUE(eventually([&] { return board.read() == "from the viewer"; }));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(board.write(""));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Clipboard>(2));
  EXPECT_EQ(offers(), (std::vector<Offer>{Offer{"copied here", 0}, Offer{std::nullopt, 0}}));

  // Files are counted, unless they are the ones a viewer just delivered.
  {
    std::lock_guard lock(host_->mutex);
    host_->given.insert("/tmp/delivered");
  }
  ASSERT_TRUE(board.write_file("/tmp/delivered"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(board.write("file:/tmp/a\nfile:/tmp/b"));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Clipboard>(3));
  EXPECT_EQ(offers().back(), (Offer{std::nullopt, 2}));
  EXPECT_EQ(offers().size(), 3u);
}

TEST_F(SessionLoop, ListeningBringsTheDemoTone) {
  Loop loop(session_, collector_);
  ASSERT_TRUE(send(*session_, ViewerMessage::Listen{true}));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Sound>(10));
  for (auto& r : collector_.all<AgentMessage::Sound>()) {
    EXPECT_GT(r.payload.size(), 10u);
    EXPECT_LE(r.payload.size(), 1500u);
  }
  // Turning it off stops the sound: once the last packets are out, nothing more comes.
  ASSERT_TRUE(send(*session_, ViewerMessage::Listen{false}));
  std::size_t before = 0, after = 0;
  ASSERT_TRUE(eventually([&] {
    before = collector_.count<AgentMessage::Sound>();
    std::this_thread::sleep_for(300ms);
    after = collector_.count<AgentMessage::Sound>();
    return before == after;
  }));
}

TEST_F(SessionLoop, EndsWhenSharingStopsOrTheViewerIsForgotten) {
  for (auto* flag : {&host_->is_running, &host_->known}) {
    auto session = ViewerSession::create(host_, "viewer-1");
    Collector collector;
    Loop loop(session, collector);
    ASSERT_TRUE(collector.wait_for<AgentMessage::State>(1));
    EXPECT_EQ(host_->awake, 1);
    *flag = false;
    ASSERT_TRUE(eventually([&] { return loop.ended(); }));
    EXPECT_TRUE(loop.result());
    EXPECT_EQ(host_->awake, 0);
    *flag = true;
  }
}

TEST_F(SessionLoop, AFailingLinkEndsTheLoopWithItsError) {
  collector_.fail_after(2);
  Loop loop(session_, collector_);
  ASSERT_TRUE(eventually([&] { return loop.ended(); }));
  ASSERT_FALSE(loop.result());
  EXPECT_EQ(loop.result().error().message(), "link down");
}

TEST_F(SessionLoop, SendsCopiedFilesInTheirWindow) {
  qm::testing::ScratchFolder folder;
  Bytes data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  qm::testing::write_bytes(folder / "big.bin", data);
  ASSERT_TRUE(host_->board->write_file((folder / "big.bin").string()));
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::File>(1));
  std::this_thread::sleep_for(300ms);
  // The window before any confirmation: what came, and nothing more.
  std::size_t window = collector_.count<AgentMessage::File>();
  EXPECT_LT(window * files::CHUNK_SIZE, data.size());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector_.count<AgentMessage::File>(), window);
  auto id = std::get<AgentMessage::File>(collector_.all<AgentMessage::File>()[0].message.value).id;
  // Confirming what came lets the rest follow.
  for (std::size_t n = window; n * files::CHUNK_SIZE < data.size();) {
    ASSERT_TRUE(send(*session_, ViewerMessage::FileGot{id, n * files::CHUNK_SIZE, std::nullopt}));
    ASSERT_TRUE(collector_.wait_for<AgentMessage::File>(n + 1));
    n = collector_.count<AgentMessage::File>();
  }
  Bytes got;
  for (auto& r : collector_.all<AgentMessage::File>()) {
    const auto& f = std::get<AgentMessage::File>(r.message.value);
    EXPECT_EQ(f.offset, got.size());
    EXPECT_EQ(f.size, data.size());
    EXPECT_EQ(f.name, "big.bin");
    got.insert(got.end(), r.payload.begin(), r.payload.end());
  }
  EXPECT_EQ(got, data);
  ASSERT_TRUE(send(*session_, ViewerMessage::FileGot{id, data.size(), std::nullopt}));
  ASSERT_TRUE(eventually([&] { return session_->outgoing_count() == 0; }));
}

// A viewer whose only reader also hands its messages to the session, one at a time, as a
// browser's socket does: each file message that comes is answered before the link takes the
// next one. The loop must hold no session lock while it sends, or the answer waits forever.
TEST_F(SessionLoop, AnsweringFileMessagesWhileTheyAreSentNeverWaitsForTheLoop) {
  qm::testing::ScratchFolder folder;
  host_->downloads = folder / "Downloads";
  qm::testing::write_bytes(folder / "out.bin", Bytes(3 * files::CHUNK_SIZE, 5));
  ASSERT_TRUE(host_->board->write_file((folder / "out.bin").string()));
  const std::string piece = base64::encode(Bytes(1000, 9));
  const std::uint64_t up_size = 4 * 1000;

  std::atomic<int> answered{0}, stuck{0};
  std::vector<std::future<Result<void>>> waiting;  // answers that did not come in time
  // An answer that does not come in time fails the send, so the loop lets go of its locks.
  auto answer = [&](ViewerMessage message) -> Result<void> {
    auto done = std::async(std::launch::async, [&, message] { return send(*session_, message); });
    if (done.wait_for(5s) != std::future_status::ready) {
      ++stuck;
      waiting.push_back(std::move(done));
      return fail("stuck");
    }
    ++answered;
    return done.get();
  };
  Sink sink = [&](ByteView framed) -> Result<void> {
    QM_TRY_ASSIGN(auto decoded, AgentMessage::decode(framed));
    if (auto* file = std::get_if<AgentMessage::File>(&decoded.message.value)) {
      return answer(
          ViewerMessage::FileGot{file->id, file->offset + decoded.payload.size(), std::nullopt});
    }
    if (auto* got = std::get_if<AgentMessage::FileGot>(&decoded.message.value)) {
      if (got->upto < up_size) {
        return answer(ViewerMessage::File{7, "up.bin", up_size, got->upto, piece});
      }
    }
    return {};
  };
  // Both ways at once: a copied file going to the viewer, one coming from it.
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  ASSERT_TRUE(send(*session_, ViewerMessage::File{7, "up.bin", up_size, 0, piece}));
  std::thread loop([&] { (void)session_->stream(sink); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(host_->mutex);
    return stuck > 0 || (session_->outgoing_count() == 0 && !host_->arrived.empty());
  }));
  session_->close();
  loop.join();
  for (auto& w : waiting) (void)w.get();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_GE(answered.load(), 6);
}

TEST_F(SessionLoop, ActiveViewersGetVideoAndStillScreensAreRefined) {
  StillDemo still;
  ASSERT_TRUE(send(*session_, ViewerMessage::View{true, 640, std::nullopt, true, false}));
  ack_every_frame();
  Loop loop(session_, collector_);
  ASSERT_TRUE(eventually([&] {
    auto frames = collector_.all<AgentMessage::Frame>();
    return !frames.empty() && header(frames.back()).encoding == Encoding::Jpeg;
  }));
  auto frames = collector_.all<AgentMessage::Frame>();
  FrameHeader video = header(frames[0]);
  ASSERT_EQ(video.encoding, Encoding::H264);
  EXPECT_EQ(video.width, 640u);
  EXPECT_EQ(video.height, 400u);
  for (const Strip& s : video.strips) EXPECT_EQ(s.len, 0u);
  video::Decoder decoder;
  auto decoded = decoder.decode(frames[0].payload, video.width, video.height);
  ASSERT_TRUE(decoded) << decoded.error().text();

  // Every strip the video carried comes again as a sharp JPEG strip, three at a time at the
  // starting rate, and then nothing more while the screen stays still.
  std::size_t strips = video.strips.size();
  ASSERT_TRUE(eventually([&] {
    std::size_t refined = 0;
    for (auto& r : collector_.all<AgentMessage::Frame>()) {
      if (header(r).encoding == Encoding::Jpeg) refined += header(r).strips.size();
    }
    return refined == strips;
  }));
  frames = collector_.all<AgentMessage::Frame>();
  EXPECT_LE(header(frames[1]).strips.size(), 3u);
  capture::Picture sharp = paint(frames[1]);
  for (std::size_t i = 2; i < frames.size(); ++i) sharp = paint(frames[i], sharp);
  auto reference = [] {
    auto source = capture::Source::demo(60, std::nullopt);
    EXPECT_TRUE(source.update(5s).value());
    return **source.picture(640);
  }();
  EXPECT_LT(mean_difference(sharp, reference), 4.0);
  std::size_t count = frames.size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(collector_.count<AgentMessage::Frame>(), count);
}

TEST_F(SessionLoop, InactiveViewersGetJpegEvenWhenTheyAskForVideo) {
  ASSERT_TRUE(send(*session_, ViewerMessage::View{false, 640, std::nullopt, true, true}));
  ack_every_frame();
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(2));
  for (auto& r : collector_.all<AgentMessage::Frame>()) {
    EXPECT_EQ(header(r).encoding, Encoding::Jpeg);
  }
}

TEST_F(SessionLoop, ANewWidthSendsTheWholePictureAtOnce) {
  StillDemo still;
  ack_every_frame();
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(1));
  ASSERT_TRUE(send(*session_, ViewerMessage::View{false, 800, std::nullopt, false, false}));
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(2));
  FrameHeader h = header(collector_.all<AgentMessage::Frame>()[1]);
  EXPECT_EQ(h.width, 800u);
  std::uint32_t rows = 0;
  for (const Strip& s : h.strips) rows += s.height;
  EXPECT_EQ(rows, h.height);
}

}  // namespace
}  // namespace qm::session

namespace qm::session {
namespace {

TEST_F(SessionLoop, SmallChangesBesideScaledVideoGoAsSharpStrips) {
  // 2880 × 1800 at the starting 8 Mbit/s: the video is scaled to 0.75.
  ASSERT_TRUE(send(*session_, ViewerMessage::View{true, 3840, std::nullopt, true, true}));
  ack_every_frame();
  Loop loop(session_, collector_);
  ASSERT_TRUE(collector_.wait_for<AgentMessage::Frame>(4, std::chrono::seconds(60)));
  auto frames = collector_.all<AgentMessage::Frame>();
  const FrameHeader& first = header(frames[0]);
  EXPECT_EQ(first.encoding, Encoding::H264);
  EXPECT_EQ(first.width, 2880u);
  EXPECT_EQ(first.strips.size(), 23u);
  // The demo's moving block changes one strip at a time.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(header(frames[i]).encoding, Encoding::Jpeg) << i;
    EXPECT_LE(header(frames[i]).strips.size(), 2u) << i;
    for (const Strip& s : header(frames[i]).strips) EXPECT_GT(s.len, 0u);
  }
}

}  // namespace
}  // namespace qm::session
