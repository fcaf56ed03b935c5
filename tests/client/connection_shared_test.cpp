/*
 * Checks the record that a connection shares between its threads, with no network: a test calls
 * Shared and its helper functions directly, then reads what was queued from the other end of the
 * outbox. Times are passed in, counted from one t0, so the limits on stamps and silence are tested
 * to the millisecond without sleeping. The tests follow presses into delay samples, files through
 * their sending window, and finally the closing of the queue itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "client/connection/shared.hpp"
#include "client/files/limits.hpp"
#include "protocol/base64.hpp"
#include "tests/client/temp_folder.hpp"

namespace qm::connection {
namespace {

using namespace std::chrono_literals;

ViewerMessage input(InputEvent event) {
  return ViewerMessage::Input{std::move(event)};
}
ViewerMessage key_press() {
  return input(InputEvent::Key{"A", true});
}

// A record with a running session whose queue the test reads.
struct Session {
  Shared shared;
  std::optional<Outbox::Receiver> queue;
  // A writer in the record is what makes a running session: without one, inputs aren't counted and
  // files aren't pumped. The receiver has to be kept as well, since a channel refuses to send once
  // its receiver is gone.
  Session() {
    auto [sender, receiver] = Outbox::make();
    shared.writer.emplace(std::move(sender));
    queue.emplace(std::move(receiver));
  }
  // Empties the queue without waiting: the deadline is the present moment, so an empty queue gives
  // no item and ends the loop.
  std::vector<ViewerMessage> sent() {
    std::vector<ViewerMessage> out;
    for (;;) {
      auto waited = queue->receive_until(Clock::now());
      if (!waited.item) return out;
      out.push_back(std::move(*waited.item));
    }
  }
};

TEST(ConnectionShared, WithoutSessionOnlyTheViewIsKept) {
  Shared shared;
  shared.send(key_press());
  EXPECT_EQ(shared.inputs_sent, 0u);
  EXPECT_FALSE(shared.stamp);
  const ViewerMessage view = ViewerMessage::View{true, 1280, std::nullopt, false, false};
  shared.send(view);
  // The view is held for a session to come, whereas the key press above is dropped and doesn't
  // count.
  EXPECT_EQ(shared.kept_view, view);
}

// Only one press is measured at a time. The stamp holds the number and time of an input, and a
// later press replaces it only when it is more than 2 s old: input 5 at t0 stays through input 6
// at 1.5 s and input 7 at 2 s, then input 8 at 2.5 s takes over. Text counts as a press.
TEST(ConnectionShared, PressesStampTheDelayMeasurement) {
  Session s;
  const auto t0 = Clock::now();
  // Moves, scrolls and releases never stamp; they are counted all the same.
  s.shared.send(input(InputEvent::MouseMove{0.5, 0.5}), t0);
  s.shared.send(input(InputEvent::MouseScroll{0, 1}), t0);
  s.shared.send(input(InputEvent::MouseButton{MouseButton::Left, false}), t0);
  s.shared.send(input(InputEvent::Key{"A", false}), t0);
  EXPECT_FALSE(s.shared.stamp);
  EXPECT_EQ(s.shared.inputs_sent, 4u);

  s.shared.send(key_press(), t0);  // input 5
  ASSERT_TRUE(s.shared.stamp);
  EXPECT_EQ(s.shared.stamp->first, 5u);
  s.shared.send(input(InputEvent::MouseButton{MouseButton::Right, true}), t0 + 1500ms);
  EXPECT_EQ(s.shared.stamp->first, 5u);  // still the first press
  s.shared.send(key_press(), t0 + 2s);
  EXPECT_EQ(s.shared.stamp->first, 5u);  // exactly 2 s is not older
  s.shared.send(input(InputEvent::Text{"é"}), t0 + 2500ms);
  EXPECT_EQ(s.shared.stamp->first, 8u);
  EXPECT_EQ(s.shared.stamp->second, t0 + 2500ms);
  EXPECT_EQ(s.sent().size(), 8u);
}

TEST(ConnectionShared, FramesTakeTheStamp) {
  Session s;
  const auto t0 = Clock::now();
  // The stamp waits for a frame whose input count reaches its number. A count of 6 leaves stamp 7
  // waiting; a count of 7, 80 ms after the press, takes it and leaves a sample of 80 ms.
  s.shared.stamp = std::pair(std::uint64_t{7}, t0);
  s.shared.frame_arrived(6, t0 + 50ms);
  EXPECT_TRUE(s.shared.stamp);
  EXPECT_TRUE(s.shared.delays.empty());
  s.shared.frame_arrived(7, t0 + 80ms);
  EXPECT_FALSE(s.shared.stamp);
  ASSERT_EQ(s.shared.delays.size(), 1u);
  EXPECT_EQ(s.shared.delays.back(), 80ms);

  // A stamp too old is dropped without a sample.
  s.shared.stamp = std::pair(std::uint64_t{8}, t0);
  // The count is high enough, so it is the age of 3 s alone that costs the sample. The stamp is
  // cleared all the same, which frees the place for the next press.
  s.shared.frame_arrived(9, t0 + 3s);
  EXPECT_FALSE(s.shared.stamp);
  EXPECT_EQ(s.shared.delays.size(), 1u);

  // Only the newest samples stay.
  for (int i = 0; i < 21; ++i) {
    s.shared.stamp = std::pair(std::uint64_t{1}, t0);
    s.shared.frame_arrived(1, t0 + std::chrono::milliseconds(100 + i));
  }
  // The 80 ms sample and these 21 make 22. What stays is 101 to 120 ms, 20 samples, so 80 ms and
  // 100 ms fell off the front.
  ASSERT_EQ(s.shared.delays.size(), MAX_DELAYS);
  EXPECT_EQ(s.shared.delays.front(), 101ms);
  EXPECT_EQ(s.shared.delays.back(), 120ms);
}

TEST(ConnectionShared, StalledOnlyAfterTheLimit) {
  Shared shared;
  const auto t0 = Clock::now();
  shared.status = Status::Connected;
  EXPECT_FALSE(shared.stalled(5s, t0 + 1h));  // no pulse yet: silence is not measured
  EXPECT_EQ(shared.silence(t0 + 1h), Clock::duration::zero());
  shared.heard = t0;
  EXPECT_FALSE(shared.stalled(5s, t0 + 5s));
  // The limit itself is not yet a stall: 5 s passes, 5.001 s doesn't.
  EXPECT_TRUE(shared.stalled(5s, t0 + 5s + 1ms));
  EXPECT_EQ(shared.silence(t0 + 3s), 3s);
  // Only a connected session can stall, so the same long silence counts for nothing once the
  // status changes.
  shared.status = Status::NotConnected;
  EXPECT_FALSE(shared.stalled(5s, t0 + 1h));
}

// The first pump sends one chunk of three, and after a confirmation the second sends the other
// two. The file still holds the front until it is confirmed again; only then does the third pump
// move on to the empty file.
TEST(ConnectionShared, PumpSendsTheFrontFileWithinItsWindow) {
  testing::TempFolder folder;
  const Bytes first = testing::pattern_bytes(3 * files::CHUNK_SIZE);
  testing::write_file(folder / "one", first);
  testing::write_file(folder / "empty", {});
  Session s;
  for (const char* name : {"one", "empty"}) {
    auto file = files::Outgoing::open(folder / name);
    ASSERT_TRUE(file);
    // The row comes first because it reads the id and size from the file, which the next line
    // moves away. The id is what ties the two together afterwards.
    s.shared.transfers.push_back({name, {}, {}, file->id(), file->size(), 0, true});
    s.shared.outgoing.push_back(std::move(*file));
  }
  pump_files(s.shared);
  auto sent = s.sent();
  ASSERT_EQ(sent.size(), 1u);  // a window of one chunk, and the second file waits
  const auto& chunk = std::get<ViewerMessage::File>(sent[0].value);
  EXPECT_EQ(chunk.name, "one");
  EXPECT_EQ(chunk.offset, 0u);
  EXPECT_EQ(base64::decode(chunk.data).value(),
            Bytes(first.begin(), first.begin() + files::CHUNK_SIZE));

  s.shared.outgoing.front().confirm(3 * files::CHUNK_SIZE);
  pump_files(s.shared);
  EXPECT_EQ(s.sent().size(), 2u);
  s.shared.outgoing.front().confirm(3 * files::CHUNK_SIZE);
  pump_files(s.shared);
  // The empty file goes as one empty chunk and leaves the queue without waiting.
  sent = s.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<ViewerMessage::File>(sent[0].value).name, "empty");
  EXPECT_EQ(std::get<ViewerMessage::File>(sent[0].value).data, "");
  EXPECT_TRUE(s.shared.outgoing.empty());

  // No session: nothing is pumped.
  s.shared.writer.reset();
  auto again = files::Outgoing::open(folder / "one");
  s.shared.outgoing.push_back(std::move(*again));
  pump_files(s.shared);
  // Nothing counts as sent, so the file still stands at its first byte.
  EXPECT_EQ(s.shared.outgoing.front().sent(), 0u);
}

// A failed transfer loses its place in the sending queue and gets the reason on its row. Pruning
// then removes the rows that are over, whether failed, sent or saved, so of four only the one at 2
// of 5 bytes is left.
TEST(ConnectionShared, FailedTransfersLeaveTheQueueAndArePruned) {
  testing::TempFolder folder;
  testing::write_file(folder / "a", testing::pattern_bytes(10));
  Shared shared;
  auto file = files::Outgoing::open(folder / "a");
  const std::uint64_t id = file->id();
  shared.outgoing.push_back(std::move(*file));
  shared.transfers = {{"a", {}, {}, id, 10, 0, true},
                      {"b", {}, {}, 99, 10, 10, true},       // sent completely
                      {"c", {}, "/tmp/c", 98, 5, 5, false},  // saved
                      {"d", {}, {}, 97, 5, 2, false}};       // still arriving
  fail_transfer(shared, id, "Can't save files there");
  EXPECT_TRUE(shared.outgoing.empty());
  EXPECT_EQ(shared.transfers[0].note, "Can't save files there");
  fail_transfer(shared, 12345, "dropped");  // no such row: nothing changes
  prune_transfers(shared.transfers);
  ASSERT_EQ(shared.transfers.size(), 1u);
  EXPECT_EQ(shared.transfers[0].name, "d");
}

}  // namespace
}  // namespace qm::connection

namespace qm::connection {
namespace {

// The channel closes with its last sender, not its first, and what was queued before is still
// delivered.
TEST(ConnectionShared, QueueEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = Channel<int>::make();
  std::optional<Channel<int>::Sender> copy(sender);
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_FALSE(receiver.closed());  // the copy still sends
  EXPECT_EQ(receiver.receive_until(Clock::now() + 10ms).outcome,
            Channel<int>::Receiver::Outcome::TimedOut);
  // The second value and the end come from another thread, so the two receives below may have to
  // block, unlike the first one, which found its value waiting.
  std::jthread last([&] {
    copy->send(2);
    copy.reset();
  });
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), std::nullopt);  // waits for the end, then sees it
  EXPECT_TRUE(receiver.closed());

  // Senders see a receiver that went away.
  auto [orphan, dropped] = Channel<int>::make();
  { auto gone = std::move(dropped); }
  EXPECT_FALSE(orphan.send(3));
}

}  // namespace
}  // namespace qm::connection
