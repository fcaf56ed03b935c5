#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "client/connection/connection.hpp"
#include "client/connection/pair.hpp"
#include "client/files/limits.hpp"
#include "tests/client/temp_folder.hpp"
#include "tests/client/test_agent.hpp"
#include "tools/jpeg_strips.hpp"

namespace qm::connection {
namespace {

using namespace std::chrono_literals;
using testing::TestAgent;

// Short waits, so that failures and retries fit into a test. The proportions matter: a silence of
// 600 ms is twelve watchdog periods of 50 ms, so a stall is noticed soon after the limit, and the
// long retry stays well above the normal one. Tests that depend on one of these values change it
// in their own copy.
Timings quick() {
  Timings t;
  t.lan_connect = 2s;
  t.lan_connect_with_relay = 300ms;
  t.io = 3s;
  t.retry = 50ms;
  t.long_retry = 400ms;
  t.pause_step = 50ms;
  t.watchdog_period = 50ms;
  t.silence = 600ms;
  t.direct_answer = 2s;
  t.direct_pauses = {100ms, 100ms, 100ms};
  return t;
}

// Counts the packets it is given and plays nothing. The counter is shared and atomic because the
// connection owns the player while the test reads the count.
class FakeSound final : public SoundPlayer {
 public:
  explicit FakeSound(std::shared_ptr<std::atomic<int>> played) : played_(std::move(played)) {}
  bool broken() const override { return false; }
  Result<void> play(ByteView) override {
    ++*played_;
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> played_;
};

// Waits until `ready` holds for the record, looking whenever the connection asks for a
// repaint and at least every 20 ms.
bool wait_until(const Connection& connection, const std::function<bool(Shared&)>& ready,
                std::chrono::milliseconds limit = 20s) {
  // The mutex is held only while the condition looks at the record and is free during the sleep,
  // so the connection can go on working. The condition is tried at least once, whatever the limit,
  // and it may change the record too, as the frame test does when it takes the updates.
  const auto until = Clock::now() + limit;
  for (;;) {
    {
      std::scoped_lock lock(connection.guarded().mutex);
      if (ready(connection.guarded().shared)) return true;
    }
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool connected(Shared& s) {
  return s.status == Status::Connected;
}

// Gives each test a running agent and fresh folders. Connections are locals of the tests, so they
// are gone before the agent and the folders are taken down.
class ViewerTest : public ::testing::Test {
 protected:
  ViewerTest() : agent(inbox.path()) { agent.start(); }

  // Pairs with the agent's own code. When that fails, the test is marked as failed but runs on
  // with an empty credential, because the ASSERT macros can't be used in a function that returns a
  // value.
  Credential paired() {
    auto result = pair(
        PairTarget{PairTarget::Address{agent.address()}}, TestAgent::CODE, "viewer",
        [](const std::string&) {}, nullptr, quick());
    EXPECT_TRUE(result) << result.error().text();
    return result ? result->credential : Credential{};
  }

  // Fills in the standard video decoder and the counting sound player where the test brought none.
  // Without a relay the connection goes to the agent's address and has no relay id; with one it
  // gets the address passed in, so a test can choose whether the local network works.
  Connection connect(const Credential& credential, Services services = {},
                     Timings timings = quick(), SocketAddress address = {}) {
    if (!services.video) services.video = Services::standard().video;
    if (!services.sound) {
      // The counter is captured as a shared pointer of its own, so a player stays valid however
      // long the connection keeps it.
      services.sound = [played = played]() -> Result<std::unique_ptr<SoundPlayer>> {
        return std::unique_ptr<SoundPlayer>(std::make_unique<FakeSound>(played));
      };
    }
    // Worked out ahead of the call, because services is moved there and the order in which
    // arguments are evaluated isn't fixed.
    const bool relayed = services.relay != nullptr;
    return Connection::start(
        relayed ? address : agent.address(),
        relayed ? std::optional<std::string>("relay-id") : std::nullopt, credential, [] {},
        std::move(services), timings);
  }

  // The inbox has to stay declared before the agent, which is given its path when it is built and
  // must be destroyed before the folder is.
  testing::TempFolder inbox;
  testing::TempFolder downloads;
  TestAgent agent;
  std::shared_ptr<std::atomic<int>> played = std::make_shared<std::atomic<int>>(0);
};

// The code is typed in lower case with spaces around it, and pairing has to accept it all the
// same.
TEST_F(ViewerTest, PairsThenConnectsWithTheCredential) {
  std::string number;
  auto result = pair(
      PairTarget{PairTarget::Address{agent.address()}}, " k7pm-3xqd ", "desk",
      [&](const std::string& n) { number = n; }, nullptr, quick());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->hello.machine_name, "agent");
  // Pairing by address leaves the answer without a value; through a relay it has one, even if
  // empty.
  EXPECT_FALSE(result->answer);
  ASSERT_EQ(agent.numbers().size(), 1u);
  // The callback has to hand the viewer the same two characters that the agent recorded, so that
  // people on both sides can compare them.
  EXPECT_EQ(number, agent.numbers()[0]);
  EXPECT_EQ(number.size(), 2u);
  EXPECT_EQ(agent.guests(), std::vector<bool>{false});

  Connection connection = connect(result->credential);
  ASSERT_TRUE(wait_until(connection, connected));
  std::scoped_lock lock(connection.guarded().mutex);
  EXPECT_EQ(connection.guarded().shared.hello, result->hello);
  EXPECT_FALSE(connection.guarded().shared.relayed);
}

TEST_F(ViewerTest, PairingFailures) {
  // A malformed code is refused before anything is tried.
  const auto unreachable = SocketAddress::v4({127, 0, 0, 1}, 1);
  const auto started = Clock::now();
  // The code is one character short. The error speaks of the code, not of the address, and comes
  // within a second although the default timings apply, so the code was looked at first.
  auto bad = pair(PairTarget{PairTarget::Address{unreachable}}, "K7PM-3XQ", "v",
                  [](const std::string&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "The code has 8 letters and numbers, like K7PM-3XQD");
  EXPECT_LT(Clock::now() - started, 1s);

  // Gives the message of the failure, or "paired". Between the calls the agent's switches are set
  // to bring about one failure each and then put back, so that the causes don't mix.
  const auto message_of = [&](std::string_view code) {
    auto r = pair(
        PairTarget{PairTarget::Address{agent.address()}}, code, "v", [](const std::string&) {},
        nullptr, quick());
    return r ? std::string("paired") : r.error().message();
  };
  EXPECT_EQ(message_of("ABCD-EFGH"), "That code isn't right");
  agent.let_in = false;
  EXPECT_EQ(message_of(TestAgent::CODE), "They didn't let you in");
  agent.let_in = true;
  agent.state_first = true;
  EXPECT_EQ(message_of(TestAgent::CODE), "That computer sent something unexpected");
  agent.state_first = false;

  // A visit code typed in lower case with its dash opens as a visit.
  EXPECT_EQ(message_of("gq2r-8xyz"), "paired");
  // The agent notes for each pairing whether it was a visit: false for its normal code in the test
  // above, true for this one.
  EXPECT_EQ(agent.guests().back(), true);

  // This case comes last because the others need an agent that answers.
  agent.stop();
  EXPECT_EQ(message_of(TestAgent::CODE),
            "Can't reach that computer. Check that sharing is on and both are on the same "
            "network");
}

TEST_F(ViewerTest, FramesArriveDecodedAndAreAcknowledged) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));

  // Top half red, bottom half blue, in strips of 16 rows.
  const std::uint32_t w = 96, h = 64;
  Bytes rgb(w * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The buffer starts out as zeros, so only red and blue are written and green stays 0.
      std::uint8_t* p = &rgb[(y * w + x) * 3];
      p[0] = y < h / 2 ? 240 : 0;
      p[2] = y < h / 2 ? 0 : 240;
    }
  }
  // 64 rows in strips of 16 give the four pictures expected below. The 42 is the frame's number:
  // it arrives as the update's seq and goes back in the acknowledgement.
  auto frame = tools::jpeg_frame(rgb, w, h, 16, 42);
  ASSERT_TRUE(agent.send(AgentMessage::Frame{frame.header}, frame.payload));

  std::vector<Update> updates;
  ASSERT_TRUE(wait_until(connection, [&](Shared& s) {
    // The updates are moved out under the lock, so the checks below can read them without holding
    // up the connection.
    for (auto& u : s.updates) updates.push_back(std::move(u));
    s.updates.clear();
    return !updates.empty();
  }));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].seq, 42u);
  EXPECT_EQ(updates[0].width, w);
  ASSERT_EQ(updates[0].pictures.size(), 4u);
  for (const Picture& p : updates[0].pictures) {
    const bool red = p.y < h / 2;
    const ByteView bgra = p.bgra();
    // Pictures start at rows 0, 16, 32 and 48, the first two red and the others blue. Index 0 is
    // blue and index 2 red, and the 8 allows for JPEG loss.
    EXPECT_NEAR(bgra[0], red ? 0 : 240, 8) << p.y;
    EXPECT_NEAR(bgra[2], red ? 240 : 0, 8) << p.y;
    EXPECT_EQ(bgra[3], 255);
  }

  connection.send(ViewerMessage::Ack{42});
  EXPECT_TRUE(agent.wait_for([](const auto& got) {
    return !got.empty() && got.back() == ViewerMessage(ViewerMessage::Ack{42});
  }));
}

TEST_F(ViewerTest, InputCountComesBackAsADelaySample) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  connection.send(ViewerMessage::Input{InputEvent::MouseMove{0.1, 0.2}});
  connection.send(ViewerMessage::Input{InputEvent::Key{"A", true}});
  ASSERT_TRUE(agent.wait_for([](const auto& got) { return got.size() >= 2; }));
  EXPECT_EQ(agent.inputs(), 2u);

  // Sends a small grey frame that reports this many inputs; that count is what the viewer compares
  // with its stamp.
  const auto frame_with = [&](std::uint64_t inputs) {
    auto frame = tools::jpeg_frame(Bytes(16 * 16 * 3, 128), 16, 16, 16, inputs);
    frame.header.inputs = inputs;
    return agent.send(AgentMessage::Frame{frame.header}, frame.payload);
  };
  ASSERT_TRUE(frame_with(1));  // the press was input 2: no sample yet
  ASSERT_TRUE(frame_with(agent.inputs()));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return !s.delays.empty(); }));
  std::scoped_lock lock(connection.guarded().mutex);
  EXPECT_EQ(connection.guarded().shared.inputs_sent, 2u);
  // The move was input 1 and the press input 2, so the stamp holds 2. Exactly one sample means
  // that the frame reporting 1 was passed over and the one reporting 2 was taken.
  EXPECT_EQ(connection.guarded().shared.delays.size(), 1u);
  EXPECT_FALSE(connection.guarded().shared.stamp);
}

TEST_F(ViewerTest, ClipboardBothWays) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  ASSERT_TRUE(agent.send(AgentMessage::Clipboard{"from the agent", 2}));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.agent_clipboard.has_value(); }));
  {
    std::scoped_lock lock(connection.guarded().mutex);
    EXPECT_EQ(*connection.guarded().shared.agent_clipboard, "from the agent");
    EXPECT_EQ(connection.guarded().shared.clipboard_files, 2u);
  }
  connection.send(ViewerMessage::Clipboard{"from the viewer"});
  EXPECT_TRUE(agent.wait_for([](const auto& got) {
    return !got.empty() && got.back() == ViewerMessage(ViewerMessage::Clipboard{"from the viewer"});
  }));
  // The count of copied files drops to 0 within this call, so it can be checked without waiting.
  connection.fetch_copied();
  {
    std::scoped_lock lock(connection.guarded().mutex);
    EXPECT_EQ(connection.guarded().shared.clipboard_files, 0u);
  }
}

TEST_F(ViewerTest, FilesToTheAgentArriveIdentical) {
  testing::TempFolder outbox;
  // Three full chunks and 5 bytes, so the sending window has to move on several times and the last
  // piece is a short one.
  const Bytes big = testing::pattern_bytes(3 * files::CHUNK_SIZE + 5);
  testing::write_file(outbox / "big.bin", big);
  testing::write_file(outbox / "empty.txt", {});
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));

  ASSERT_TRUE(connection.send_file(outbox / "big.bin"));
  ASSERT_TRUE(connection.send_file(outbox / "empty.txt"));
  // A file that can't be read fails in the call itself and leaves no row behind: the wait below
  // expects exactly two transfers.
  EXPECT_EQ(connection.send_file(outbox / "nothing").error().message(), "Can't read nothing");
  ASSERT_TRUE(wait_until(connection, [](Shared& s) {
    return s.outgoing.empty() && s.transfers.size() == 2 && !s.transfers[0].active() &&
           !s.transfers[1].active();
  }));
  // The agent files each piece before it acknowledges it, but the two files travel at once:
  // the viewer may see both finished a moment before the agent has listed the second.
  auto saved = agent.saved();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       saved.size() < 2 && std::chrono::steady_clock::now() < until; saved = agent.saved()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(testing::read_file(saved[0]), big);
  EXPECT_EQ(saved[1].filename(), "empty.txt");
  EXPECT_TRUE(testing::read_file(saved[1]).empty());
  std::scoped_lock lock(connection.guarded().mutex);
  EXPECT_EQ(connection.guarded().shared.transfers[0].done, big.size());
  EXPECT_FALSE(connection.guarded().shared.transfers[0].note);
}

TEST_F(ViewerTest, FilesFromTheAgentAreSavedOnlyOnceAccepted) {
  testing::TempFolder outbox;
  const Bytes big = testing::pattern_bytes(2 * files::CHUNK_SIZE + 1, 3);
  testing::write_file(outbox / "photo.jpg", big);
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  {
    std::scoped_lock lock(connection.guarded().mutex);
    // Set before a file is offered, so that it is saved in the test's own folder.
    connection.guarded().shared.downloads = downloads.path();
  }

  // Not fetched: refused, and the agent is told why.
  ASSERT_TRUE(agent.send_file(outbox / "photo.jpg"));
  // A refusal travels as the same message as an acknowledgement, only with an error in it.
  EXPECT_TRUE(agent.wait_for([](const auto& got) {
    for (const auto& m : got) {
      const auto* ack = std::get_if<ViewerMessage::FileGot>(&m.value);
      if (ack && ack->error == "Files aren't accepted here") return true;
    }
    return false;
  }));

  // This call is what makes the viewer accept files: the same photo was refused before it and is
  // saved after it.
  connection.fetch_copied();
  ASSERT_TRUE(agent.send_file(outbox / "photo.jpg"));
  std::string saved_path;
  // Every row is searched, so the test doesn't depend on where the accepted photo stands or on
  // whether the refused one left a row.
  ASSERT_TRUE(wait_until(connection, [&](Shared& s) {
    for (const auto& row : s.transfers) {
      if (row.saved_path) saved_path = *row.saved_path;
    }
    return !saved_path.empty();
  }));
  EXPECT_EQ(saved_path, (downloads / "photo.jpg").string());
  EXPECT_EQ(testing::read_file(saved_path), big);
  // Every chunk was acknowledged.
  EXPECT_TRUE(agent.wait_for([&](const auto& got) {
    for (const auto& m : got) {
      const auto* ack = std::get_if<ViewerMessage::FileGot>(&m.value);
      // The value in upto is the number of bytes received so far, so only the acknowledgement of
      // the last chunk, the one with a single byte, reaches the size of the file.
      if (ack && !ack->error && ack->upto == big.size()) return true;
    }
    return false;
  }));

  // An empty file is saved from its one empty chunk.
  testing::write_file(outbox / "empty.txt", {});
  ASSERT_TRUE(agent.send_file(outbox / "empty.txt"));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) {
    return s.transfers.back().name == "empty.txt" && s.transfers.back().saved_path;
  }));
  EXPECT_TRUE(std::filesystem::is_regular_file(downloads / "empty.txt"));
  EXPECT_TRUE(testing::read_file(downloads / "empty.txt").empty());
}

// Each transfer's outcome lands on its own row, also when the agent uses an id again.
TEST_F(ViewerTest, RepeatedTransferIdsKeepTheirOwnRows) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  {
    std::scoped_lock lock(connection.guarded().mutex);
    connection.guarded().shared.downloads = downloads.path();
  }
  connection.fetch_copied();
  // Waits for the number of rows and for the newest one to finish. Older rows may still be active,
  // as the abandoned one at the end is.
  const auto rows_are = [&](std::size_t count) {
    return wait_until(connection, [&](Shared& s) {
      return s.transfers.size() == count && !s.transfers.back().active();
    });
  };

  // The whole file in one message: 3 bytes from offset 0 of a size of 3.
  ASSERT_TRUE(agent.send(AgentMessage::File{7, "a.txt", 3, 0}, as_bytes("abc")));
  ASSERT_TRUE(rows_are(1));
  // The id 7 comes again with an announced size one byte over the limit. It is refused on that
  // size, without any data, and the row of the first file must stay as it was.
  ASSERT_TRUE(agent.send(AgentMessage::File{7, "b.txt", files::MAX_FILE_SIZE + 1, 0}));
  ASSERT_TRUE(rows_are(2));

  // Begun twice under one id: the second beginning is the transfer that completes.
  ASSERT_TRUE(agent.send(AgentMessage::File{8, "c.txt", 6, 0}, as_bytes("abc")));
  ASSERT_TRUE(agent.send(AgentMessage::File{8, "c.txt", 6, 0}, as_bytes("xyz")));
  // Offset 3 continues the second beginning, so the file reads xyzdef. Had the first one still
  // been open under this id, it would read abcdef.
  ASSERT_TRUE(agent.send(AgentMessage::File{8, "c.txt", 6, 3}, as_bytes("def")));
  ASSERT_TRUE(rows_are(4));

  std::scoped_lock lock(connection.guarded().mutex);
  const auto& rows = connection.guarded().shared.transfers;
  EXPECT_EQ(rows[0].saved_path, (downloads / "a.txt").string());
  EXPECT_FALSE(rows[0].note);
  EXPECT_EQ(rows[1].note, "That file is larger than 4 GB");
  EXPECT_TRUE(rows[2].active());  // abandoned: marked lost when the session ends
  EXPECT_EQ(rows[3].saved_path, (downloads / "c.txt").string());
  EXPECT_EQ(testing::read_file(downloads / "c.txt"), (Bytes{'x', 'y', 'z', 'd', 'e', 'f'}));
}

// A file half received when the session ends is marked lost and leaves nothing behind.
TEST_F(ViewerTest, FileCutOffByTheSessionEndIsLost) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  {
    std::scoped_lock lock(connection.guarded().mutex);
    connection.guarded().shared.downloads = downloads.path();
  }
  connection.fetch_copied();
  const std::uint64_t id = 0xabc;
  // One chunk of two, so the transfer is still open when the session is dropped.
  ASSERT_TRUE(agent.send(AgentMessage::File{id, "half.bin", 2 * files::CHUNK_SIZE, 0},
                         testing::pattern_bytes(files::CHUNK_SIZE)));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) {
    return !s.transfers.empty() && s.transfers.back().done == files::CHUNK_SIZE;
  }));
  // Until it is complete the file lies under a temporary name made from its id in hexadecimal:
  // 0xabc gives abc.
  const auto part = downloads / ".quillmere-abc.part";
  EXPECT_TRUE(std::filesystem::exists(part));

  agent.drop_session();
  // Both are waited for together, because the note and the removal of the partial file needn't
  // become visible at the same moment.
  ASSERT_TRUE(wait_until(connection, [&](Shared& s) {
    return s.transfers.back().note && !std::filesystem::exists(part);
  }));
  std::scoped_lock lock(connection.guarded().mutex);
  const Transfer& row = connection.guarded().shared.transfers.back();
  EXPECT_EQ(row.note, "The connection was lost. Get it again");
  EXPECT_FALSE(row.saved_path);
  EXPECT_FALSE(std::filesystem::exists(downloads / "half.bin"));
}

// A file cut off while being sent goes again from its first byte in the next session.
TEST_F(ViewerTest, FileBeingSentRestartsInTheNextSession) {
  testing::TempFolder outbox;
  const Bytes big = testing::pattern_bytes(3 * files::CHUNK_SIZE, 5);
  testing::write_file(outbox / "again.bin", big);
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));

  // Set before the file is sent and lifted only after a chunk has arrived, so that the session is
  // cut in the middle of the transfer.
  agent.hold_files = true;
  ASSERT_TRUE(connection.send_file(outbox / "again.bin"));
  ASSERT_TRUE(agent.wait_for([](const auto& got) {
    return std::any_of(got.begin(), got.end(), [](const ViewerMessage& m) {
      return std::holds_alternative<ViewerMessage::File>(m.value);
    });
  }));
  agent.hold_files = false;
  agent.drop_session();

  // The test asks for no reconnection and no second sending; the connection does both by itself.
  // Comparing the whole content then shows that the chunk from the first session is neither
  // missing nor doubled.
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.outgoing.empty(); }));
  const auto saved = agent.saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(testing::read_file(saved[0]), big);
  std::scoped_lock lock(connection.guarded().mutex);
  EXPECT_EQ(connection.guarded().shared.transfers.back().done, big.size());
}

TEST_F(ViewerTest, ReconnectsAfterTheAgentRestarts) {
  Connection connection = connect(paired());
  ASSERT_TRUE(wait_until(connection, connected));
  // The port is noted before the stop and used again, because the connection keeps trying the
  // address it was started with.
  const std::uint16_t port = agent.port();
  agent.stop();
  // The loss has to be seen before the restart, or the next wait could be satisfied by the status
  // of the old session.
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::NotConnected; }));
  agent.start(port);
  ASSERT_TRUE(wait_until(connection, connected));
}

TEST_F(ViewerTest, ForgottenCredentialNeedsPairing) {
  Timings timings = quick();
  // With a pause of 60 s, an end within the 10 s allowed below can't be the pause simply running
  // out.
  timings.long_retry = 60s;
  std::weak_ptr<Guarded> record;
  {
    Connection connection = connect(paired(), {}, timings);
    // A weak pointer tells whether anyone still holds the record without keeping it alive itself.
    record = connection.watch();
    ASSERT_TRUE(wait_until(connection, connected));
    // The order matters: the viewer is forgotten first, so the reconnection after the drop already
    // meets an agent that doesn't know its credential.
    agent.forget_viewers();
    agent.drop_session();
    ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::NeedsPairing; }));
  }
  // Dropped during the long pause: the runner ends at its next look, not after the pause.
  const auto until = Clock::now() + 10s;
  while (!record.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(record.expired());
}

TEST_F(ViewerTest, SilentAgentIsNotConnected) {
  Timings timings = quick();
  timings.io = 300ms;
  // Paired while the agent still answers. After that, the io limit of 300 ms decides how long the
  // connection waits for a greeting that doesn't come.
  const Credential credential = paired();
  agent.silent = true;
  Connection connection = connect(credential, {}, timings);
  EXPECT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::NotConnected; }));
}

TEST_F(ViewerTest, OtherProtocolsNeedAnUpdate) {
  const Credential credential = paired();
  // Three agents that speak another protocol: one with version 3, one with version 5, and one with
  // the right version that sends its state first. The last setup puts the version back, so the
  // order of messages is the only thing wrong.
  for (auto setup : std::vector<std::function<void()>>{[&] { agent.hello_version = 3; },
                                                       [&] { agent.hello_version = 5; },
                                                       [&] {
                                                         agent.hello_version = PROTOCOL_VERSION;
                                                         agent.state_first = true;
                                                       }}) {
    setup();
    Connection connection = connect(credential);
    EXPECT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::UpdateNeeded; }));
  }
}

TEST_F(ViewerTest, KeptViewAndListeningOpenEverySession) {
  Connection connection = connect(paired());
  const ViewerMessage view = ViewerMessage::View{true, 1920, std::nullopt, false, false};
  connection.send(view);  // possibly before any session: kept
  connection.listen(true);
  // The wish to listen is remembered at once, whether or not a session is there to carry it.
  EXPECT_TRUE(connection.is_listening());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  ASSERT_TRUE(agent.wait_for([&](const auto& got) { return got.size() >= 1 && got[0] == view; }));

  ASSERT_TRUE(agent.send(AgentMessage::Sound{}, Bytes{1, 2, 3}));
  // The condition ignores the record and looks only at the counter of the sound player.
  ASSERT_TRUE(wait_until(connection, [&](Shared&) { return *played >= 1; }));

  // Cleared before the drop, so that what is seen next was sent after it. The new session has to
  // open with the view and then the listening, in this order, although the test sends neither
  // again.
  agent.clear_received();
  agent.drop_session();
  ASSERT_TRUE(agent.wait_for([&](const auto& got) {
    return got.size() >= 2 && got[0] == view &&
           got[1] == ViewerMessage(ViewerMessage::Listen{true});
  }));
}

TEST_F(ViewerTest, SpeakersThatCannotStartLeaveANote) {
  Services services;
  // A factory that fails, as on a computer without a sound device. Its text ends up behind the
  // general sentence in the note.
  services.sound = []() -> Result<std::unique_ptr<SoundPlayer>> { return fail("no speakers"); };
  Connection connection = connect(paired(), std::move(services));
  ASSERT_TRUE(wait_until(connection, connected));
  connection.listen(true);
  ASSERT_TRUE(agent.wait_for([](const auto& got) {
    return !got.empty() && got.back() == ViewerMessage(ViewerMessage::Listen{true});
  }));
  ASSERT_TRUE(agent.send(AgentMessage::Sound{}, Bytes{1}));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.sound_note.has_value(); }));
  std::scoped_lock lock(connection.guarded().mutex);
  EXPECT_EQ(*connection.guarded().shared.sound_note, "Sound can't be played here. no speakers");
  // A failed player costs only the sound; the session goes on.
  EXPECT_EQ(connection.guarded().shared.status, Status::Connected);
}

TEST_F(ViewerTest, PulseStartsTheWatchdogOnce) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  AgentState state;
  state.can_pulse = true;
  // The agent says twice that it can pulse. The watchdog must start on the first and not again on
  // the second, so a single pulse is expected.
  ASSERT_TRUE(agent.send(AgentMessage::State{state}));
  ASSERT_TRUE(agent.send(AgentMessage::State{state}));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.state.can_pulse; }));
  const auto pulses = [](const std::vector<ViewerMessage>& got) {
    return std::count(got.begin(), got.end(), ViewerMessage(ViewerMessage::Pulse{}));
  };
  ASSERT_TRUE(agent.wait_for([&](const auto& got) { return pulses(got) == 1; }));

  // The agent goes quiet: the watchdog ends the session and the runner comes back.
  agent.clear_received();
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::NotConnected; }));
  ASSERT_TRUE(wait_until(connection, connected));
  // In the new session the test hasn't sent a state that allows pulses, so the viewer must not
  // carry the permission over from the old one.
  EXPECT_EQ(pulses(agent.received()), 0);
}

TEST_F(ViewerTest, BadFrameEndsTheSession) {
  Connection connection = connect(paired());
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, connected));
  // The strip claims 100 bytes and the payload below has 99, so the frame is refused for its
  // length before its content matters.
  FrameHeader header{1, 16, 8, Encoding::Jpeg, {{0, 8, 100}}, 0};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent.send(AgentMessage::Frame{header}, Bytes(99)));
  const bool ended =
      wait_until(connection, [](Shared& s) { return s.status == Status::NotConnected; });
  // Read before the result is checked, so the capture is over whichever way the wait ended.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(printed.find("bad frame: truncated strip\n"), std::string::npos) << printed;
}

// The end is looked for on both sides: the agent loses its session, and the last shared pointer to
// the record goes away, which shows that no background thread is holding it any more.
TEST_F(ViewerTest, DroppingTheHandleEndsEverything) {
  std::weak_ptr<Guarded> record;
  {
    Connection connection = connect(paired());
    ASSERT_TRUE(agent.wait_session());
    ASSERT_TRUE(wait_until(connection, connected));
    record = connection.watch();
  }
  // The agent sees the end at once; the runner and the watchdog let the record go.
  EXPECT_TRUE(agent.wait_for([&](const auto&) { return !agent.has_session(); }));
  // A thread lets go only at its next look, so the record may outlive the handle for a moment and
  // has to be polled.
  const auto until = Clock::now() + 20s;
  while (!record.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(record.expired());
}

// Stands in for the relay: "joins" by pointing at the test agent's own port.
class FakeRelay final : public RelayJoiner {
 public:
  explicit FakeRelay(SocketAddress agent) : agent_(agent) {}
  bool available() override { return up; }
  // Notes the number of joins and the last id, so a test can tell whether the relay was used and
  // for which computer. The empty text beside the address is what pairing returns as its answer.
  Result<Joined> join(std::string_view id) override {
    ++joins;
    last_id = std::string(id);
    return Joined{agent_, ""};
  }
  std::atomic<bool> up{true};  // false: no relay configured
  std::atomic<int> joins{0};
  // A plain string written by whichever thread joins, so read it only after a wait or a returned
  // call has shown that the join is over.
  std::string last_id;

 private:
  SocketAddress agent_;
};

// Stands in for the direct path: the "meeting" also leads to the test agent's port.
class FakeDirect final : public DirectMover {
  // One attempt at a direct path: it offers this side's addresses and then takes those of the
  // other side.
  class Offer final : public DirectOffer {
   public:
    explicit Offer(SocketAddress agent) : agent_(agent) {}
    const std::vector<SocketAddress>& candidates() const override { return ours_; }
    Result<SocketAddress> connect(const std::vector<SocketAddress>& theirs) override {
      // An empty list fails, so reaching the agent shows that the addresses it sent came through.
      // Their values aren't used.
      if (theirs.empty()) return fail("no candidates");
      return agent_;
    }

   private:
    SocketAddress agent_;
    // Kept as a member because candidates returns a reference to it, which has to stay valid as
    // long as the offer does.
    std::vector<SocketAddress> ours_{SocketAddress::v4({10, 0, 0, 2}, 5000)};
  };

 public:
  explicit FakeDirect(SocketAddress agent) : agent_(agent) {}
  Result<std::unique_ptr<DirectOffer>> gather() override {
    return std::unique_ptr<DirectOffer>(std::make_unique<Offer>(agent_));
  }

 private:
  SocketAddress agent_;
};

TEST_F(ViewerTest, RelayWhenTheLocalNetworkFailsThenDirectPath) {
  // The test keeps its own pointer, so it can read the counters after the services have been moved
  // into the connection.
  auto relay = std::make_shared<FakeRelay>(agent.address());
  Services services;
  services.relay = relay;
  services.direct = std::make_shared<FakeDirect>(agent.address());
  // A local address that nobody answers (a closed port here, so no packet leaves this
  // machine): the relay is tried next.
  Connection connection =
      connect(paired(), std::move(services), quick(), SocketAddress::v4({127, 0, 0, 1}, 1));
  ASSERT_TRUE(agent.wait_session());
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return connected(s) && s.relayed; }));
  EXPECT_EQ(relay->last_id, "relay-id");
  {
    std::scoped_lock lock(connection.guarded().mutex);
    EXPECT_FALSE(connection.guarded().shared.direct);
  }

  // The agent's word that it can meet sets off the exchange: the viewer sends its addresses in a
  // Direct message, the agent replies with its own, and the session moves to the new path.
  AgentState state;
  state.can_meet = true;
  agent.clear_received();
  ASSERT_TRUE(agent.send(AgentMessage::State{state}));
  ASSERT_TRUE(agent.wait_for([](const auto& got) {
    for (const auto& m : got) {
      if (std::holds_alternative<ViewerMessage::Direct>(m.value)) return true;
    }
    return false;
  }));
  ASSERT_TRUE(agent.send(AgentMessage::Direct{{SocketAddress::v4({10, 0, 0, 3}, 6000)}}));
  ASSERT_TRUE(wait_until(connection, [](Shared& s) { return connected(s) && s.direct; }));
  {
    std::scoped_lock lock(connection.guarded().mutex);
    EXPECT_TRUE(connection.guarded().shared.relayed);
    // Still one join: the move to the direct path didn't go through the relay again, though the
    // session goes on counting as relayed.
    EXPECT_EQ(relay->joins, 1);
  }

  // When the direct session ends, the next attempt starts from the beginning again.
  agent.drop_session();
  EXPECT_TRUE(wait_until(connection, [&](Shared& s) {
    // The second join is the sign of a fresh start through the relay. Without it the condition
    // could be met by the state before the move.
    return connected(s) && s.relayed && !s.direct && relay->joins == 2;
  }));
}

TEST_F(ViewerTest, RelayAndDirectPathOnlyWhereTheyApply) {
  const Credential credential = paired();
  const auto directs = [](const std::vector<ViewerMessage>& got) {
    return std::any_of(got.begin(), got.end(), [](const ViewerMessage& m) {
      return std::holds_alternative<ViewerMessage::Direct>(m.value);
    });
  };
  {
    // Reached on the local network: the direct path is never tried, whatever the agent says.
    auto relay = std::make_shared<FakeRelay>(agent.address());
    Services services;
    services.relay = relay;
    services.direct = std::make_shared<FakeDirect>(agent.address());
    // A relay is on hand, but the address is the agent's real one, so the local network succeeds
    // and the relay isn't needed.
    Connection connection = connect(credential, std::move(services), quick(), agent.address());
    ASSERT_TRUE(agent.wait_session());
    ASSERT_TRUE(wait_until(connection, [](Shared& s) { return connected(s) && !s.relayed; }));
    AgentState state;
    state.can_meet = true;
    ASSERT_TRUE(agent.send(AgentMessage::State{state}));
    // The viewer must have taken in the state first; only then does the absence of a Direct
    // message during the next 300 ms mean anything.
    ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.state.can_meet; }));
    EXPECT_FALSE(agent.wait_for(directs, 300ms));
    EXPECT_EQ(relay->joins, 0);
  }
  {
    // A saved relay id without a relay configured: only the local network is tried.
    auto relay = std::make_shared<FakeRelay>(agent.address());
    // Turned off before the connection starts, so that its first attempt already finds no relay.
    relay->up = false;
    Services services;
    services.relay = relay;
    // The local port is closed and the relay isn't available, so no way is left, and the attempt
    // ends without a join.
    Connection connection =
        connect(credential, std::move(services), quick(), SocketAddress::v4({127, 0, 0, 1}, 1));
    ASSERT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::NotConnected; }));
    EXPECT_EQ(relay->joins, 0);
  }
}

TEST_F(ViewerTest, PairsThroughTheRelay) {
  FakeRelay relay(agent.address());
  auto result = pair(
      PairTarget{PairTarget::Relay{"room7"}}, TestAgent::CODE, "v", [](const std::string&) {},
      &relay, quick());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(relay.last_id, "room7");
  EXPECT_EQ(result->answer, "");
}

// A relay id alone leads nowhere: with an empty address and no relay among the services there is
// nothing to try. The connection has to report that through its status, and it gets by without a
// credential or a player because no session is opened.
TEST_F(ViewerTest, NoAddressAndNoRelayIsNotConnected) {
  Connection connection = Connection::start(
      SocketAddress(), "relay-id", Credential{}, [] {}, Services{}, quick());
  EXPECT_TRUE(wait_until(connection, [](Shared& s) { return s.status == Status::NotConnected; }));
}

}  // namespace
}  // namespace qm::connection
