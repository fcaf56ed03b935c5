/*
 * Hands a viewer session one message at a time, with no frame loop running, and checks what each
 * leaves behind in the session's counters, its outbox, the downloads folder and a fake host.
 * Refusing a file or a request still returns success and puts the reason in the outbox, while an
 * error from send or handle means the session is over. Input and clipboard texts are carried out
 * later by a worker, so those tests poll until a count moves. Reading the outbox empties it, so a
 * test has to read earlier answers away before it checks new ones.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/base64.hpp"
#include "tests/agent/session/session_support.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::session {
namespace {

using testing::eventually;
using testing::send;

// Members are built top to bottom and destroyed in reverse, so the fixture lets go of the session
// and the host before the folder they write into is removed.
class SessionHandle : public ::testing::Test {
 protected:
  void SetUp() override { host_->downloads = scratch_ / "Downloads"; }

  // Empties the outbox: messages of other kinds are dropped, and a second call returns just what
  // was queued since the first.
  std::vector<AgentMessage::FileGot> replies() {
    std::vector<AgentMessage::FileGot> out;
    for (auto& m : session_->take_outbox()) {
      if (auto* got = std::get_if<AgentMessage::FileGot>(&m.value)) out.push_back(*got);
    }
    return out;
  }
  // Drains the outbox like replies(), so a test can't call both and expect each to find its own
  // kind.
  std::vector<std::string> refusals() {
    std::vector<std::string> out;
    for (auto& m : session_->take_outbox()) {
      if (auto* no = std::get_if<AgentMessage::NoFile>(&m.value)) out.push_back(no->why);
    }
    return out;
  }
  // `size` is the length of the whole file and `offset` is where these bytes begin, so chunk(5, 6,
  // 3, "def") is the second half of a six-byte file. Success means the session goes on, not that
  // the chunk was taken; the outbox tells that.
  Result<void> chunk(std::uint64_t id, std::uint64_t size, std::uint64_t offset,
                     std::string_view bytes, std::string name = "report.txt") {
    return send(*session_, ViewerMessage::File{id, std::move(name), size, offset,
                                               base64::encode(as_bytes(bytes))});
  }
  // The error code makes a folder that doesn't exist count as empty instead of throwing.
  std::size_t files_in_downloads() {
    std::size_t n = 0;
    std::error_code ec;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(host_->downloads, ec)) ++n;
    return n;
  }

  qm::testing::ScratchFolder scratch_;
  std::shared_ptr<qm::testing::FakeHost> host_ = std::make_shared<qm::testing::FakeHost>();
  std::shared_ptr<ViewerSession> session_ = ViewerSession::create(host_, "viewer-1");
};

TEST_F(SessionHandle, ViewStartsSmallAndIsClamped) {
  // The stored view lists the display first, the message lists the active flag first. Widths are
  // held between 160 and 3840, so 100 and 0 become 160, 5000 becomes 3840 and 1280 stays.
  EXPECT_EQ(session_->view(), (View{std::nullopt, 640, false, false, false}));
  for (auto [asked, stored] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {100, 160}, {5000, 3840}, {1280, 1280}, {0, 160}}) {
    ASSERT_TRUE(send(*session_, ViewerMessage::View{true, asked, 2, true, true}));
    EXPECT_EQ(session_->view(), (View{2, stored, true, true, true})) << asked;
  }
  // A browser leaves out display, video and scaled.
  ASSERT_TRUE(session_->handle(as_bytes(R"({"View":{"active":false,"max_width":800}})")));
  // Fields left out go back to their defaults; the display 2 and the true flags stored by the loop
  // above don't linger.
  EXPECT_EQ(session_->view(), (View{std::nullopt, 800, false, false, false}));
}

TEST_F(SessionHandle, BadMessagesAndForgottenViewersEndTheSession) {
  // In turn: nothing at all, JSON cut short, an unknown kind, a negative sequence number, and
  // valid JSON that is not an object.
  for (std::string_view bad : {"", "{", R"({"Nope":{}})", R"({"Ack":{"seq":-1}})", "[]"}) {
    EXPECT_FALSE(session_->handle(as_bytes(bad))) << bad;
  }
  // Unlike a chunk that is merely refused, one whose text can't be decoded is an error of the
  // whole message.
  auto not_base64 = send(*session_, ViewerMessage::File{1, "a", 3, 0, "@@@"});
  EXPECT_FALSE(not_base64);

  // The viewer is checked before the message is acted on: the pulse fails, and pulsing() stays
  // false.
  host_->known = false;
  auto r = send(*session_, ViewerMessage::Pulse{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no longer welcome");
  EXPECT_FALSE(session_->pulsing());
}

// Damaged forms of every kind of message: each is taken or refused, never more.
TEST_F(SessionHandle, DamagedMessagesAreRefusedCleanly) {
  host_->downloads = scratch_ / "Downloads";
  std::vector<std::string> valid = {
      testing::text_of(ViewerMessage::View{true, 800, 1, true, false}),
      testing::text_of(ViewerMessage::Input{InputEvent::Key{"Shift", true}}),
      testing::text_of(ViewerMessage::File{3, "a.txt", 4, 0, base64::encode(as_bytes("abcd"))}),
      testing::text_of(ViewerMessage::FileGot{3, 2, "no"}),
      testing::text_of(ViewerMessage::Clipboard{"text"}),
      testing::text_of(ViewerMessage::StopProgram{1}),
  };
  // A fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    // Six messages take turns, so each is damaged in 500 of the 3000 rounds.
    std::string m = valid[round % valid.size()];
    int edits = 1 + static_cast<int>(random() % 4);
    // Erasing can use up the text, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      std::size_t at = random() % m.size();
      switch (random() % 3) {
        case 0:
          // Any byte value may land here, including ones that are not valid UTF-8.
          m[at] = static_cast<char>(random());
          break;
        case 1:
          m.erase(at, 1);
          break;
        default:
          // Characters with a meaning in JSON, so the damage often hits the structure and the
          // numbers rather than the words.
          m.insert(at, 1, "{}[]\",:0-9e"[random() % 11]);
          break;
      }
    }
    (void)session_->handle(as_bytes(m));
  }
  // Either outcome of a damaged message is fine, so the results are ignored. What must hold is
  // that no accepted one pushed the session past its limits.
  EXPECT_LE(session_->view().max_width, kMaxWidth);
  EXPECT_GE(session_->view().max_width, kMinWidth);
  EXPECT_LE(session_->incoming_count(), kMaxIncoming);
}

TEST_F(SessionHandle, AcksOfFramesNeverSentAreIgnored) {
  // The message itself is accepted; just the number is ignored, since no frame has gone out yet.
  ASSERT_TRUE(send(*session_, ViewerMessage::Ack{5}));
  EXPECT_EQ(session_->acked(), 0u);
}

TEST_F(SessionHandle, ListenPulseAndStopProgramNeedControlWhereTheyShould) {
  // Without control, listening and stopping a program are accepted but do nothing, while a pulse
  // still works.
  host_->control = false;
  ASSERT_TRUE(send(*session_, ViewerMessage::Listen{true}));
  EXPECT_FALSE(session_->listening());
  ASSERT_TRUE(send(*session_, ViewerMessage::StopProgram{7}));
  ASSERT_TRUE(send(*session_, ViewerMessage::Pulse{}));
  EXPECT_TRUE(session_->pulsing());

  host_->control = true;
  ASSERT_TRUE(send(*session_, ViewerMessage::Listen{true}));
  EXPECT_TRUE(session_->listening());
  ASSERT_TRUE(send(*session_, ViewerMessage::Listen{false}));
  EXPECT_FALSE(session_->listening());
  ASSERT_TRUE(send(*session_, ViewerMessage::StopProgram{9}));
  std::lock_guard lock(host_->mutex);
  // Program 7, asked for without control, is not stopped later when control returns. The list is
  // read without waiting, so the stop has to reach the host before send returns.
  EXPECT_EQ(host_->stopped, std::vector<std::uint64_t>{9});
}

TEST_F(SessionHandle, InputIsCountedEvenWhenDiscarded) {
  ViewerMessage::Input move{InputEvent::MouseMove{0.5, 0.25}};
  host_->knock = true;
  ASSERT_TRUE(send(*session_, move));
  host_->knock = false;
  host_->control = false;
  ASSERT_TRUE(send(*session_, move));
  // Events that are dropped still move the count, though the host sees neither of them.
  ASSERT_TRUE(eventually([&] { return session_->inputs_applied() == 2; }));
  EXPECT_EQ(host_->input_count(), 0u);

  host_->control = true;
  ASSERT_TRUE(send(*session_, ViewerMessage::Input{InputEvent::Key{"A", true}}));
  ASSERT_TRUE(eventually([&] { return session_->inputs_applied() == 3; }));
  // Locked after the wait, not before: the worker needs this mutex to carry out an event, so
  // holding it earlier would keep the count at 2.
  std::lock_guard lock(host_->mutex);
  ASSERT_EQ(host_->inputs.size(), 1u);
  EXPECT_EQ(host_->inputs[0], InputEvent(InputEvent::Key{"A", true}));
}

// A viewer sending faster than its input is carried out is held back, and nothing is lost.
TEST_F(SessionHandle, AFloodOfInputWaitsForTheWorkerInsteadOfPilingUp) {
  // Fifty more than the queue can hold, so the reader is certain to be held back.
  constexpr std::size_t kSent = kMaxJobs + 50;
  std::atomic<std::size_t> handled{0};
  std::unique_lock hold(host_->mutex);  // the worker stops inside its first event
  // The flood needs its own thread: send blocks once the queue is full, and this thread holds the
  // mutex that would free it.
  std::thread reader([&] {
    for (std::size_t i = 0; i < kSent; ++i) {
      ASSERT_TRUE(send(*session_, ViewerMessage::Input{InputEvent::MouseMove{0.5, 0.5}}));
      ++handled;
    }
  });
  // One event with the worker, a full queue, and the reader waiting on the next.
  ASSERT_TRUE(eventually([&] { return handled == kMaxJobs + 1; }));
  // Time for a reader that is not held back to run on and give itself away in the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(handled, kMaxJobs + 1);
  // Must come before the join, or the reader would wait for the worker and the worker for this
  // mutex.
  hold.unlock();
  reader.join();
  ASSERT_TRUE(eventually([&] { return session_->inputs_applied() == kSent; }));
  EXPECT_EQ(host_->input_count(), kSent);
}

TEST_F(SessionHandle, ClipboardTextsReachTheComputerOnlyWithControl) {
  auto& board = *host_->board;
  // The worker decides when it takes the job: wait for it before allowing control.
  host_->control = false;
  ASSERT_TRUE(send(*session_, ViewerMessage::Clipboard{"secret"}));
  // The clipboard job leaves no trace when it is dropped, so a counted event behind it shows when
  // it has been dealt with.
  ASSERT_TRUE(send(*session_, ViewerMessage::Input{InputEvent::MouseMove{0, 0}}));
  ASSERT_TRUE(eventually([&] { return session_->inputs_applied() == 1; }));
  EXPECT_EQ(board.count(), 0u);
  host_->control = true;
  // One character over the limit is dropped without an error; exactly the limit, sent next, goes
  // through.
  ASSERT_TRUE(send(*session_, ViewerMessage::Clipboard{std::string(kMaxClipboardText + 1, 'x')}));
  ASSERT_TRUE(send(*session_, ViewerMessage::Clipboard{std::string(kMaxClipboardText, 'y')}));
  // Jobs run in order: once the counted input after them is done, they are too.
  ASSERT_TRUE(send(*session_, ViewerMessage::Input{InputEvent::MouseMove{0, 0}}));
  ASSERT_TRUE(eventually([&] { return session_->inputs_applied() == 2; }));
  // One write in all: neither the text sent without control nor the one that was too long got
  // here.
  EXPECT_EQ(board.count(), 1u);
  EXPECT_EQ(board.read(), std::string(kMaxClipboardText, 'y'));
}

TEST_F(SessionHandle, WakeAndDirectShareOneRateLimit) {
  ASSERT_TRUE(send(*session_, ViewerMessage::Wake{{"11:22:33:44:55:66"}}));
  ASSERT_TRUE(send(*session_, ViewerMessage::Direct{{}}));  // too soon after the wake
  ASSERT_TRUE(eventually([&] {
    // Held just for one look, so the host can record the wake between polls.
    std::lock_guard lock(host_->mutex);
    return host_->woken.size() == 1;
  }));
  // Longer than the wait between two requests for a viewer with control.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(send(*session_, ViewerMessage::Direct{{}}));
  ASSERT_TRUE(eventually([&] {
    // Each poll empties the outbox, so the answer has to be recognised in the same pass that takes
    // it out.
    for (auto& m : session_->take_outbox()) {
      if (std::holds_alternative<AgentMessage::Direct>(m.value)) return true;
    }
    return false;
  }));
  std::lock_guard lock(host_->mutex);
  // One, not two: the request sent right after the wake never reached the host.
  EXPECT_EQ(host_->direct_asked.size(), 1u);
}

TEST_F(SessionHandle, ViewersWithoutControlWaitLongerAndCannotWake) {
  host_->control = false;
  // The first call passes and starts the wait. The 1.1 seconds that were enough with control in
  // the test above are too short here.
  EXPECT_TRUE(session_->rate_ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(session_->rate_ok());
  ASSERT_TRUE(send(*session_, ViewerMessage::Wake{{"11:22:33:44:55:66"}}));
  std::lock_guard lock(host_->mutex);
  EXPECT_TRUE(host_->woken.empty());
}

TEST_F(SessionHandle, ReceivesAFileInChunks) {
  ASSERT_TRUE(chunk(5, 6, 0, "abc"));
  ASSERT_TRUE(chunk(5, 6, 3, "def"));
  auto got = replies();
  ASSERT_EQ(got.size(), 2u);
  // The second number is how much of the file has arrived: 3 of 6 bytes, then 6 of 6, which
  // completes it.
  EXPECT_EQ(got[0], (AgentMessage::FileGot{5, 3, std::nullopt}));
  EXPECT_EQ(got[1], (AgentMessage::FileGot{5, 6, std::nullopt}));
  // No waiting is needed: the last chunk closes the transfer and tells the host before send
  // returns.
  EXPECT_EQ(session_->incoming_count(), 0u);
  std::lock_guard lock(host_->mutex);
  ASSERT_EQ(host_->arrived.size(), 1u);
  EXPECT_EQ(host_->arrived[0].first, "viewer-1");
  EXPECT_EQ(host_->arrived[0].second, (host_->downloads / "report.txt").string());
  EXPECT_EQ(qm::testing::read_bytes(host_->arrived[0].second),
            Bytes(as_bytes("abcdef").begin(), as_bytes("abcdef").end()));
}

TEST_F(SessionHandle, EmptyFileCompletesAtOnceAndNamesStayInDownloads) {
  // With size 0 the first chunk is also the last, although it carries no bytes. Of the name just
  // the last part is kept, so the dots can't lead out of the folder.
  ASSERT_TRUE(chunk(1, 0, 0, "", "../../escape.txt"));
  EXPECT_EQ(replies(), (std::vector<AgentMessage::FileGot>{{1, 0, std::nullopt}}));
  std::lock_guard lock(host_->mutex);
  ASSERT_EQ(host_->arrived.size(), 1u);
  EXPECT_EQ(host_->arrived[0].second, (host_->downloads / "escape.txt").string());
}

TEST_F(SessionHandle, RefusedChunksAnswerWithTheirReasonAndRemoveThePartialFile) {
  // `before` brings the session into the state in which the chunk that follows must be refused
  // with `why`.
  struct Case {
    const char* what;
    std::function<void()> before;
    std::uint64_t size, offset;
    std::string bytes;
    std::string why;
  };
  // Out of order: 2 bytes are held, so the next chunk must start at 2, not 5. Past its size: 2
  // held and 2 more make 4, for a file of 3.
  std::vector<Case> cases{
      {"unknown file", [] {}, 10, 4, "abcd", "That file was cancelled"},
      {"out of order", [&] { ASSERT_TRUE(chunk(9, 10, 0, "ab")); }, 10, 5, "cd",
       "Part of the file went missing"},
      {"past its size", [&] { ASSERT_TRUE(chunk(9, 3, 0, "ab")); }, 3, 2, "cd",
       "Part of the file went missing"},
      {"no control", [&] { host_->control = false; }, 3, 0, "abc",
       "That computer doesn't accept files from you"},
  };
  for (auto& c : cases) {
    // A case may have taken control away, so each starts by giving it back.
    host_->control = true;
    c.before();
    (void)replies();
    ASSERT_TRUE(chunk(9, c.size, c.offset, c.bytes)) << c.what;
    // A refusal reports 0 bytes and the reason. The transfer is then forgotten, which lets the
    // next case use id 9 again.
    EXPECT_EQ(replies(), (std::vector<AgentMessage::FileGot>{{9, 0, c.why}})) << c.what;
    EXPECT_EQ(session_->incoming_count(), 0u) << c.what;
    EXPECT_EQ(files_in_downloads(), 0u) << c.what;
  }
}

TEST_F(SessionHandle, AtMostFourFilesArriveAtOnce) {
  // One byte of ten each, so all four stay unfinished and keep their places.
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(chunk(id, 10, 0, "a"));
  ASSERT_TRUE(chunk(5, 10, 0, "a"));
  auto got = replies();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], (AgentMessage::FileGot{5, 0, "Too many files at once"}));
  EXPECT_EQ(session_->incoming_count(), 4u);
  // The rest carry on.
  ASSERT_TRUE(chunk(2, 10, 1, "b"));
  EXPECT_EQ(replies(), (std::vector<AgentMessage::FileGot>{{2, 2, std::nullopt}}));
}

TEST_F(SessionHandle, RepliesNobodyReadsEndTheSession) {
  Result<void> r;
  // Nothing drains the outbox here, so answers pile up until the session gives up. The loop stops
  // at the first error; 1100 is just an upper bound.
  for (int i = 0; i < 1100 && r; ++i) r = chunk(1, 10, 0, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many files at once");
}

TEST_F(SessionHandle, FetchCopiedOpensUpToFiftyFiles) {
  host_->control = false;
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  EXPECT_EQ(refusals(), std::vector<std::string>{"That computer doesn't share files with you"});
  host_->control = true;
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  EXPECT_EQ(refusals(), std::vector<std::string>{
                            "No file is copied over there. Copy one first, then get it here"});

  // One "file:" line for each path. The files have to exist, because the fetch opens them.
  std::string list;
  for (int i = 0; i < 60; ++i) {
    auto path = scratch_ / ("f" + std::to_string(i));
    qm::testing::write_bytes(path, as_bytes("x"));
    list += "file:" + path.string() + "\n";
  }
  ASSERT_TRUE(host_->board->write(list));
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  EXPECT_TRUE(refusals().empty());
  // Ten of the 60 are left out, and without a refusal.
  EXPECT_EQ(session_->outgoing_count(), 50u);

  ASSERT_TRUE(host_->board->write("file:" + (scratch_ / "missing").string()));
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  EXPECT_EQ(refusals(), std::vector<std::string>{"Can't read missing"});
  // A failed fetch leaves the files already queued alone.
  EXPECT_EQ(session_->outgoing_count(), 50u);
}

// Every queued file keeps a descriptor open: repeated requests are refused, not queued.
TEST_F(SessionHandle, RepeatedFetchesCannotPileUpOpenFiles) {
  auto path = scratch_ / "one";
  qm::testing::write_bytes(path, as_bytes("x"));
  ASSERT_TRUE(host_->board->write("file:" + path.string()));
  // The same file takes a new place with each request, and a request over the limit still returns
  // success.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  EXPECT_EQ(session_->outgoing_count(), kMaxFetched);
  EXPECT_EQ(refusals(), std::vector<std::string>(200 - kMaxFetched, "Too many files at once"));
}

TEST_F(SessionHandle, OneCancellationStopsBothDirections) {
  auto path = scratch_ / "both";
  qm::testing::write_bytes(path, as_bytes("x"));
  ASSERT_TRUE(host_->board->write("file:" + path.string()));
  ASSERT_TRUE(send(*session_, ViewerMessage::FetchCopied{}));
  ASSERT_EQ(session_->outgoing_count(), 1u);
  // A viewer that sends a file under the id of one it is fetching.
  std::uint64_t id = session_->outgoing_ids().at(0);
  // The session picks the ids of files it sends and the viewer those of files it delivers, so one
  // id can stand for a transfer each way.
  ASSERT_TRUE(chunk(id, 10, 0, "ab"));
  ASSERT_EQ(session_->incoming_count(), 1u);
  // The reason is what makes this a cancellation; without it the message would confirm bytes.
  ASSERT_TRUE(send(*session_, ViewerMessage::FileGot{id, 0, "Stopped"}));
  EXPECT_EQ(session_->outgoing_count(), 0u);
  EXPECT_EQ(session_->incoming_count(), 0u);
  EXPECT_EQ(files_in_downloads(), 0u);
}

}  // namespace
}  // namespace qm::session
