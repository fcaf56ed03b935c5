// A demo agent's sessions over real loopback connections, opened with the real pairing and
// secure channel, and a test viewer made of the real message code.

#include <gtest/gtest.h>
#include <opus.h>
#include <turbojpeg.h>

#include <cmath>
#include <map>

#include "agent/capture/source.hpp"
#include "agent/session/sessions.hpp"
#include "platform/net/socket.hpp"
#include "protocol/base64.hpp"
#include "protocol/pairing.hpp"
#include "protocol/secure/opening.hpp"
#include "tests/agent/session/demo_agent.hpp"
#include "tests/agent/session/session_support.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A decoded message with its own copy of the payload, so it can be kept after the received bytes
// are gone.
struct Message {
  AgentMessage message;
  Bytes payload;
};

// The viewer's end: pairs by code, then reads and writes messages.
class TestViewer {
 public:
  // A failed pairing leaves the channel empty, and the other methods use it unchecked, so tests
  // ask ready() first. A constructor can't use the ASSERT macros, hence EXPECT and the test below
  // it.
  explicit TestViewer(testing::DemoAgent& demo) {
    qm::testing::Pairing pairing(demo.agent->port(), demo.agent->code(), "Test viewer");
    auto paired = pairing.result();
    EXPECT_TRUE(paired) << paired.error().text();
    if (paired) channel_.emplace(std::move(paired->channel));
  }
  bool ready() const { return channel_.has_value(); }

  Result<Message> next() {
    QM_TRY_ASSIGN(Bytes bytes, channel_->reader.receive());
    QM_TRY_ASSIGN(auto decoded, AgentMessage::decode(bytes));
    return Message{decoded.message, Bytes(decoded.payload.begin(), decoded.payload.end())};
  }
  // Reads until a message of kind T arrives.
  template <class T>
  Result<Message> next_of() {
    // Messages of other kinds are thrown away, so ask for them in the order they are due. Frames
    // passed over still update the two counters, and ack() then covers them as well. A failed read
    // ends the loop with its error.
    for (;;) {
      QM_TRY_ASSIGN(Message m, next());
      if (auto* f = std::get_if<AgentMessage::Frame>(&m.message.value)) {
        last_frame = f->header.seq;
        last_inputs = f->header.inputs;
      }
      if (std::holds_alternative<T>(m.message.value)) return m;
    }
  }
  Result<void> say(const ViewerMessage& message) {
    return channel_->writer.send(as_bytes(testing::text_of(message)));
  }
  // Skips the encoding, so a test can send bytes that are not a message.
  Result<void> say_raw(ByteView bytes) { return channel_->writer.send(bytes); }
  // Confirms the newest frame read so far, or 0 when there was none.
  Result<void> ack() { return say(ViewerMessage::Ack{last_frame}); }

  std::uint64_t last_frame = 0;
  // How many inputs the agent had dealt with, as told by the newest frame read.
  std::uint64_t last_inputs = 0;

 private:
  std::optional<secure::SecureChannel> channel_;
};

// The average distance per colour byte, from 0 to 255. Buffers of different sizes give 1e9, which
// fails any sensible limit instead of comparing just the part they share.
double mean_difference(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return a.size() == b.size() ? sum / static_cast<double>(a.size()) : 1e9;
}

// Works for a frame that holds the whole picture; rows that no strip covers would stay black. The
// strips' JPEGs lie back to back in the payload, so `at` is the sum of the lengths before. Each
// goes to its own rows: at width 640, a strip with y = 80 starts at byte 80 * 640 * 3 = 153600.
Bytes decode_full(const Message& m) {
  const auto& h = std::get<AgentMessage::Frame>(m.message.value).header;
  Bytes rgb(std::size_t{h.width} * h.height * 3);
  tjhandle tj = tjInitDecompress();
  std::size_t at = 0;
  for (const Strip& s : h.strips) {
    EXPECT_EQ(
        tjDecompress2(tj, m.payload.data() + at, s.len, rgb.data() + std::size_t{s.y} * h.width * 3,
                      h.width, 0, s.height, TJPF_RGB, 0),
        0);
    at += s.len;
  }
  tjDestroy(tj);
  return rgb;
}

class SessionLoopback : public ::testing::Test {
 protected:
  qm::testing::ScratchFolder scratch_;
};

TEST_F(SessionLoopback, PairWatchControlAndListen) {
  testing::DemoAgent demo;
  TestViewer viewer(demo);
  ASSERT_TRUE(viewer.ready());

  // Read with next(), which skips nothing, so the order is checked too: the greeting, then the
  // state.
  auto hello = viewer.next();
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->message, AgentMessage(AgentMessage::Hello{Hello{4, "Shared", "linux"}}));
  auto state = viewer.next();
  ASSERT_TRUE(state);
  auto* s = std::get_if<AgentMessage::State>(&state->message.value);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state.displays,
            (std::vector<Display>{{1, "Built-in display"}, {2, "Desk monitor"}}));
  EXPECT_TRUE(s->state.control_allowed);

  // The first frame is the whole demo desktop.
  auto frame = viewer.next_of<AgentMessage::Frame>();
  ASSERT_TRUE(frame);
  const auto& h = std::get<AgentMessage::Frame>(frame->message.value).header;
  EXPECT_EQ(h.width, 640u);
  // A second demo source draws the same desktop for comparison; the limit of 4.0 leaves room for
  // what JPEG loses.
  auto reference = capture::Source::demo(2, std::nullopt);
  ASSERT_TRUE(reference.update(5s).value());
  EXPECT_LT(mean_difference(decode_full(*frame), (*reference.picture(640))->pixels), 4.0);

  // Input reaches the demo recorder and its count comes back in a frame.
  ASSERT_TRUE(viewer.say(ViewerMessage::View{true, 320, std::nullopt, false, false}));
  ASSERT_TRUE(viewer.say(ViewerMessage::Input{InputEvent::MouseButton{MouseButton::Left, true}}));
  ASSERT_TRUE(viewer.say(ViewerMessage::Input{InputEvent::MouseButton{MouseButton::Left, false}}));
  // A session sends just a few frames ahead of the last acknowledgement, so each round confirms
  // one before waiting for the next. Without that the count might never arrive.
  while (viewer.last_inputs < 2) {
    ASSERT_TRUE(viewer.ack());
    ASSERT_TRUE(viewer.next_of<AgentMessage::Frame>());
  }
  EXPECT_EQ(demo.agent->demo_inputs().size(), 2u);

  // Clipboard both ways: the viewer's text lands here and is not echoed; ours goes there.
  ASSERT_TRUE(viewer.say(ViewerMessage::Clipboard{"from the viewer"}));
  ASSERT_TRUE(eventually([&] { return demo.board->read() == "from the viewer"; }));
  // Time for an echo to be sent, if there were one. It would arrive ahead of the agent's own text
  // and fail the comparison below.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(demo.board->write("from the agent"));
  auto offer = viewer.next_of<AgentMessage::Clipboard>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<AgentMessage::Clipboard>(offer->message.value),
            (AgentMessage::Clipboard{"from the agent", 0}));

  // A file each way.
  ASSERT_TRUE(
      viewer.say(ViewerMessage::File{77, "note.txt", 5, 0, base64::encode(as_bytes("hello"))}));
  // Skips the frames that keep arriving in between.
  auto got = viewer.next_of<AgentMessage::FileGot>();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<AgentMessage::FileGot>(got->message.value),
            (AgentMessage::FileGot{77, 5, std::nullopt}));
  // Five bytes fit in one chunk, so the file is complete by the time its confirmation is read.
  EXPECT_EQ(qm::testing::read_bytes(demo.downloads() / "note.txt"),
            Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
  auto copied = scratch_ / "copied.txt";
  qm::testing::write_bytes(copied, as_bytes("over there"));
  ASSERT_TRUE(demo.board->write_file(copied.string()));
  ASSERT_TRUE(viewer.say(ViewerMessage::FetchCopied{}));
  // Ten bytes also fit in one chunk, so the first message carries the whole file.
  auto chunk = viewer.next_of<AgentMessage::File>();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::get<AgentMessage::File>(chunk->message.value).name, "copied.txt");
  EXPECT_EQ(chunk->payload, Bytes(as_bytes("over there").begin(), as_bytes("over there").end()));

  // Listening brings the demo tone: 440 Hz at a fifth of full scale.
  ASSERT_TRUE(viewer.say(ViewerMessage::Listen{true}));
  int error = 0;
  OpusDecoder* opus = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> pcm;
  // One second of sound: 48000 samples for each of two channels, interleaved.
  while (pcm.size() < 48000 * 2) {
    auto sound = viewer.next_of<AgentMessage::Sound>();
    ASSERT_TRUE(sound);
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can be, so any
    // packet fits.
    std::vector<float> out(5760 * 2);
    int n = opus_decode_float(opus, sound->payload.data(),
                              static_cast<opus_int32>(sound->payload.size()), out.data(), 5760, 0);
    ASSERT_GT(n, 0);
    // The decoder counts samples per channel, so twice as many floats were written.
    pcm.insert(pcm.end(), out.begin(), out.begin() + 2 * n);
  }
  opus_decoder_destroy(opus);
  double sum = 0;
  // Measures the second half alone, so a rough start of the stream doesn't count.
  std::size_t from = pcm.size() / 2;
  for (std::size_t i = from; i < pcm.size(); ++i) sum += double(pcm[i]) * pcm[i];
  double rms = std::sqrt(sum / double(pcm.size() - from));
  // A sine with peak 0.2 has an RMS of 0.2 / √2, about 0.141, so 0.111 to 0.171 passes.
  EXPECT_NEAR(rms, 0.2 / std::sqrt(2.0), 0.03);
}

TEST_F(SessionLoopback, ABadViewerEndsOnlyItsOwnSession) {
  testing::DemoAgent demo;
  TestViewer good(demo);
  TestViewer bad(demo);
  ASSERT_TRUE(good.ready() && bad.ready());
  ASSERT_TRUE(good.next_of<AgentMessage::Frame>());
  ASSERT_TRUE(bad.next_of<AgentMessage::Frame>());

  // Survivable: a chunk of a file never started, an acknowledgement of a frame never sent,
  // a clipboard text over the limit.
  ASSERT_TRUE(bad.say(ViewerMessage::File{1, "x", 10, 3, base64::encode(as_bytes("ab"))}));
  ASSERT_TRUE(bad.say(ViewerMessage::Ack{99999}));
  ASSERT_TRUE(bad.say(ViewerMessage::Clipboard{std::string(600000, 'z')}));
  auto refused = bad.next_of<AgentMessage::FileGot>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<AgentMessage::FileGot>(refused->message.value).error,
            "That file was cancelled");

  // Not a message: the agent hangs up on that viewer.
  ASSERT_TRUE(bad.say_raw(as_bytes("{\"Ack\":")));
  // Messages sent before the agent hung up may still be on their way, so read until the channel
  // fails.
  Result<Message> m = bad.next();
  while (m) m = bad.next();
  // The end must come from the agent closing the connection; a time-out would mean that it was
  // still open.
  EXPECT_EQ(m.error().text().find("timed out"), std::string::npos) << m.error().text();
  // The text over the limit never reached the clipboard.
  EXPECT_EQ(demo.board->count(), 0u);

  // The good viewer carries on.
  for (int i = 0; i < 3; ++i) {
    // Each round confirms the last frame, so new ones must keep coming after the other session has
    // ended.
    ASSERT_TRUE(good.ack());
    ASSERT_TRUE(good.next_of<AgentMessage::Frame>());
  }
}

TEST_F(SessionLoopback, AViewerThatStopsReadingIsLetGo) {
  testing::DemoAgent demo(1s);
  TestViewer viewer(demo);
  ASSERT_TRUE(viewer.ready());
  // A large copied file whose chunks the viewer confirms blindly without reading them: the
  // agent's writes back up until their time-out.
  auto big = scratch_ / "big.bin";
  // Creates an empty file, then stretches it to 1 GiB without writing the data; the comma passes
  // the path on once the file exists.
  std::filesystem::resize_file((qm::testing::write_bytes(big, {}), big), 1ull << 30);
  ASSERT_TRUE(demo.board->write_file(big.string()));
  ASSERT_TRUE(viewer.say(ViewerMessage::FetchCopied{}));
  // One chunk has to be read, because the agent chooses the id that the confirmations need.
  auto first = viewer.next_of<AgentMessage::File>();
  ASSERT_TRUE(first);
  auto id = std::get<AgentMessage::File>(first->message.value).id;
  // Confirming 2^40 bytes, far more than the file has, keeps the agent from pausing for
  // confirmations. The result of each send is ignored, as it may fail once the agent has let go.
  ASSERT_TRUE(eventually(
      [&] {
        (void)viewer.say(ViewerMessage::FileGot{id, 1ull << 40, std::nullopt});
        return demo.setup.reports.has("timed out");
      },
      120s));
}

}  // namespace
}  // namespace qm::session
