/*
 * Tests the repair layer from the inside out: the erasure coder, the making of spares, the loss
 * estimate, the Restorer that puts a stream together, and at last the pump over a FakeLink. The
 * sender cuts its stream into chunks and adds recovery shards in datagrams, as many as the
 * measured loss calls for. The receiver feeds stream pieces and spares to a Restorer, which
 * delivers bytes in order and rebuilds what is missing. Random input comes from fixed seeds, and
 * the headers are written and read by hand, so the wire format is checked apart from the code that
 * makes it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>
#include <thread>

#include "client/repair/repair.hpp"
#include "tests/client/repair/fake_link.hpp"

namespace qm::repair {
namespace {

using testing::FakeLink;
using testing::Faults;
using tcp = asio::ip::tcp;

// The same seed gives the same bytes, so a failure can be repeated.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Reads a big-endian number of `size` bytes: 0x01 0x8A is 1 * 256 + 138 = 394.
std::uint64_t be(ByteView bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// Builds the 16 bytes in front of the shards, numbers big-endian: 8 for the stream offset, 4 for
// the span covered, 2 for the shard size, then one each for the count of recovery shards and the
// index of the first one carried.
Bytes header(std::uint64_t offset, std::uint32_t span, std::uint16_t shard_size, std::uint8_t count,
             std::uint8_t first) {
  Bytes h;
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(span >> (8 * i)));
  h.push_back(static_cast<std::uint8_t>(shard_size >> 8));
  h.push_back(static_cast<std::uint8_t>(shard_size));
  h.push_back(count);
  h.push_back(first);
  return h;
}

Bytes joined(const std::deque<Bytes>& ready) {
  Bytes all;
  for (const Bytes& b : ready) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// A group is `k` originals of equal size, and `encode` adds `count` recovery shards. Any lost
// originals must come back exactly as long as `k` shards of either kind remain.
TEST(RepairCoder, RoundTripsAtSmallAndFullShards) {
  for (std::size_t shard_size : {std::size_t{2}, std::size_t{394}}) {
    for (auto [k, count] : {std::pair<std::size_t, std::size_t>{2, 6}, {84, 21}, {328, 120}}) {
      Bytes originals = random_bytes(k * shard_size, static_cast<std::uint32_t>(k));
      auto recovery = encode(originals, k, shard_size, count);
      ASSERT_TRUE(recovery) << recovery.error().text();
      ASSERT_EQ(recovery->size(), count);
      for (const Bytes& shard : *recovery) EXPECT_EQ(shard.size(), shard_size);
      // Lose as many originals as there are recovery shards, spread over the group.
      std::map<std::size_t, ByteView> kept;
      std::set<std::size_t> lost;
      for (std::size_t i = 0; i < k; ++i) {
        // Every second shard goes until `count` are lost: 21 of 84, and 120 of 328. With two
        // originals only shard 0 is lost, although there are six recovery shards.
        if (lost.size() < count && i % 2 == 0) {
          lost.insert(i);
        } else {
          kept.emplace(i, ByteView(originals.data() + i * shard_size, shard_size));
        }
      }
      std::map<std::size_t, ByteView> spares;
      // Takes as many recovery shards as originals were lost, from the end of the list, so the
      // coder gets exactly `k` shards and none to spare. For `k` 2 that is recovery shard 5 alone,
      // which also shows that the first ones are not required.
      for (std::size_t i = count - lost.size(); i < count; ++i) spares.emplace(i, (*recovery)[i]);
      auto rebuilt = restore_originals(k, count, kept, spares);
      ASSERT_TRUE(rebuilt) << rebuilt.error().text();
      ASSERT_EQ(rebuilt->size(), lost.size());
      for (std::size_t i : lost) {
        ASSERT_EQ(rebuilt->at(i), Bytes(originals.begin() + i * shard_size,
                                        originals.begin() + (i + 1) * shard_size))
            << "S " << shard_size << " k " << k << " shard " << i;
      }
    }
  }
}

// Input that can't be decoded must come back as an error, not as wrong bytes.
TEST(RepairCoder, RefusesWhatItCannotDo) {
  Bytes one(4, 1);
  EXPECT_FALSE(restore_originals(1025, 3, {}, {{0, one}}));
  EXPECT_FALSE(restore_originals(4, 256, {}, {{0, one}}));
  EXPECT_FALSE(restore_originals(4, 3, {{0, one}}, {{0, one}}));  // too few
  EXPECT_FALSE(restore_originals(2, 3, {{0, one}}, {{5, one}}));  // index out of range
  Bytes other(6, 1);
  EXPECT_FALSE(restore_originals(2, 3, {{0, other}}, {{0, one}}));  // sizes differ
  // With both originals present there is nothing to rebuild: the result is a success with an empty
  // map, and no recovery shard is needed. With one missing and no recovery shard, the last call is
  // an error.
  auto complete = restore_originals(2, 3, {{0, one}, {1, one}}, {});
  ASSERT_TRUE(complete);
  EXPECT_TRUE(complete->empty());
  EXPECT_FALSE(restore_originals(2, 3, {{0, one}}, {}));
}

// The coder's tables and matrices are built once even when threads start together.
TEST(RepairCoder, TwoThreadsAtOnce) {
  Bytes originals = random_bytes(50 * 100, 9);
  std::vector<Bytes> first, second;
  std::thread a([&] { first = *encode(originals, 50, 100, 30); });
  std::thread b([&] { second = *encode(originals, 50, 100, 30); });
  a.join();
  b.join();
  // Same input, same shards: a table seen half built by one thread would show as a difference.
  EXPECT_EQ(first, second);
}

// Three shards share a datagram. At 1,200 bytes, (1,200 - 16) / 3 gives 394 after rounding down to
// an even size, so a 32,768-byte chunk has 84 originals. The number of shards grows with the loss
// rate, 21 at 5 percent, and stops at 120. Below 0.001 a large chunk gets none. A chunk that fits
// one shard gets one copy even at rate 0, and its odd size is rounded up, 101 to 102. A 316-byte
// datagram just holds three shards of 100; 315 is too small for any spares.
TEST(RepairSpares, HowManyAndHowBig) {
  struct Case {
    std::size_t length;
    std::size_t max_datagram;
    double rate;
    std::size_t datagrams;
    std::size_t count;
    std::size_t shard_size;
  };
  const Case cases[] = {
      {32'768, 1'200, 0.001, 3, 9, 394},  {32'768, 1'200, 0.01, 4, 12, 394},
      {32'768, 1'200, 0.05, 7, 21, 394},  {32'768, 1'200, 0.0009, 0, 0, 0},
      {1'000, 1'200, 0.02, 2, 6, 394},    {100, 1'200, 0, 1, 1, 100},
      {101, 1'200, 0, 1, 1, 102},         {100, 0, 0.5, 0, 0, 0},
      {100, 315, 0.5, 0, 0, 0},           {100, 316, 0, 1, 1, 100},
      {32'768, 1'200, 1e9, 40, 120, 394}, {32'768, 316, 1.0, 40, 120, 100},
  };
  for (const Case& c : cases) {
    Bytes chunk = random_bytes(c.length, 3);
    auto spares = make_spares(7'000, chunk, c.max_datagram, c.rate);
    ASSERT_TRUE(spares);
    SCOPED_TRACE(::testing::Message() << c.length << " at " << c.rate);
    ASSERT_EQ(spares->size(), c.datagrams);
    for (std::size_t j = 0; j < spares->size(); ++j) {
      const Bytes& d = (*spares)[j];
      EXPECT_EQ(be(d, 0, 8), 7'000u);
      EXPECT_EQ(be(d, 8, 4), c.length);
      EXPECT_EQ(be(d, 12, 2), c.shard_size);
      EXPECT_EQ(d[14], c.count);
      // Datagram `j` starts at shard 3 * j, since those before it carried three each.
      EXPECT_EQ(d[15], 3 * j);
      // The last datagram may hold fewer than three shards. A full one at 394 bytes is 16 + 3 *
      // 394 = 1,198, within the limit of 1,200.
      EXPECT_EQ(d.size(), HEADER + std::min<std::size_t>(3, c.count - 3 * j) * c.shard_size);
      EXPECT_LE(d.size(), c.max_datagram);
    }
  }
  // A one-shard chunk travels as itself.
  Bytes small = random_bytes(100, 4);
  auto copy = make_spares(0, small, 1'200, 0);
  ASSERT_EQ(copy->size(), 1u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), (*copy)[0].begin() + HEADER));
}

// The rate is lost over sent, with sent taken as at least 50, so a few early losses don't look
// like a disaster: 5 lost of 20 gives 5 / 50 = 0.1.
TEST(RepairLosses, RateFromDecayedCounts) {
  const auto start = Clock::now();
  struct Case {
    PathCounts counts;
    std::chrono::milliseconds after;
    double rate;
  };
  const Case cases[] = {
      {{20, 5}, std::chrono::milliseconds(50), 0.0},   // too soon: nothing read yet
      {{20, 5}, std::chrono::milliseconds(101), 0.1},  // at least 50 sent
      {{10, 2}, std::chrono::milliseconds(120), 0.1},  // counts that went down add nothing
  };
  Losses losses(start);
  // One estimator goes through the cases in turn, so their order matters.
  for (const Case& c : cases) {
    EXPECT_NEAR(losses.rate(c.counts, start + c.after), c.rate, 1e-6) << c.after.count();
  }
  // Ten seconds halve what was counted.
  Losses halving(start);
  EXPECT_NEAR(halving.rate({1'000, 100}, start + std::chrono::milliseconds(200)), 0.1, 1e-3);
  EXPECT_NEAR(halving.rate({1'000, 100}, start + std::chrono::milliseconds(10'200)), 0.1, 1e-3);
  // After the second halving 1,000 and 100 have become 250 and 25. The 100 packets sent since
  // then, none lost, make it 350 and 25.
  EXPECT_NEAR(halving.rate({1'100, 100}, start + std::chrono::milliseconds(20'200)), 25.0 / 350.0,
              1e-3);
}

// `spare` says whether a datagram was taken. Offsets and sizes come from the network, so they are
// checked before memory is set aside for a group.
TEST(RepairRestorer, SpareChecks) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool taken;
  };
  // Fills the shards with a fixed byte: these cases turn on the header and the length, not on the
  // contents.
  auto with = [](Bytes h, std::size_t shards, std::size_t size) {
    h.resize(h.size() + shards * size, 0xAB);
    return h;
  };
  // The number of originals is the span over the shard size, rounded up. For 32,768 bytes that is
  // 1,093 at 30, 335 at 98 and 328 at 100, the last just allowed. With 30,000 bytes delivered, a
  // group ending at 30,000 is useless, while one from 29,990 to 30,090 still helps. A group may
  // start exactly WINDOW bytes ahead but not one byte further.
  const Case cases[] = {
      {"short", Bytes(15, 0), false},
      {"span 0", with(header(40'000, 0, 100, 3, 0), 1, 100), false},
      {"span over 32768", with(header(40'000, 32'769, 394, 3, 0), 1, 394), false},
      {"odd shard size", with(header(40'000, 1'000, 101, 3, 0), 1, 101), false},
      {"shard size 0", with(header(40'000, 1'000, 0, 3, 0), 1, 0), false},
      {"over 1024 originals", with(header(40'000, 32'768, 30, 3, 0), 1, 30), false},
      {"over the 328 this sender makes", with(header(40'000, 32'768, 98, 3, 0), 1, 98), false},
      {"328 originals", with(header(40'000, 32'768, 100, 3, 0), 1, 100), true},
      {"already delivered", with(header(0, 30'000, 394, 3, 0), 1, 394), false},
      {"wraps", with(header(UINT64_MAX - 10, 100, 100, 1, 0), 1, 100), false},
      {"beyond the window", with(header(30'000 + WINDOW + 1, 100, 100, 1, 0), 1, 100), false},
      {"at the window's end", with(header(30'000 + WINDOW, 100, 100, 1, 0), 1, 100), true},
      {"ends after delivered", with(header(29'990, 100, 100, 1, 0), 1, 100), true},
  };
  for (const Case& c : cases) {
    // A new Restorer for each case, so a group taken earlier can't affect the answer.
    Restorer restorer;
    ASSERT_TRUE(restorer.data(0, Bytes(30'000, 1)));
    EXPECT_EQ(restorer.spare(c.datagram), c.taken) << c.what;
  }
}

// The first spare of a group fixes its span, shard size and count, and later ones must agree. The
// number of groups held is limited too, which bounds the memory that spares can claim.
TEST(RepairRestorer, GroupsKeepTheirShapeAndNumber) {
  Restorer restorer;
  ASSERT_TRUE(restorer.data(0, Bytes(10, 1)));
  // Group at 1,000: two originals with three recovery shards.
  Bytes first = header(1'000, 800, 400, 3, 0);
  first.resize(first.size() + 400, 7);
  EXPECT_TRUE(restorer.spare(first));
  for (Bytes other : {header(1'000, 700, 400, 3, 1), header(1'000, 800, 200, 3, 1),
                      header(1'000, 800, 400, 4, 1)}) {
    // Each of these differs from the first spare in one value. A span of 700 would still make two
    // originals, so comparing the number of originals alone would not catch it.
    other.resize(other.size() + 400, 7);
    EXPECT_FALSE(restorer.spare(other));
  }
  // Fill to 256 groups: a new group is then refused, shards of held ones still taken.
  for (std::uint64_t g = 1; g < MOST_GROUPS; ++g) {
    // Groups start 1,000 bytes apart and cover 800, so each is a separate one. The loop counts
    // from 1 because the group at 1,000 is already held.
    Bytes d = header(1'000 + g * 1'000, 800, 400, 3, 0);
    d.resize(d.size() + 400, 7);
    ASSERT_TRUE(restorer.spare(d)) << g;
  }
  EXPECT_EQ(restorer.groups(), MOST_GROUPS);
  Bytes refused = header(900'000, 800, 400, 3, 0);
  refused.resize(refused.size() + 400, 7);
  EXPECT_FALSE(restorer.spare(refused));
  // The same shape as the first spare but the next shard index, so it is new to a group already
  // held.
  Bytes more = header(1'000, 800, 400, 3, 1);
  more.resize(more.size() + 400, 7);
  EXPECT_TRUE(restorer.spare(more));
}

// A lost stretch is rebuilt from spares; the retransmission that follows is dropped.
TEST(RepairRestorer, RebuildsALostStretchAndDropsItsRetransmission) {
  Bytes stream = random_bytes(32'768 * 3, 5);
  Restorer restorer;
  // Spares for the second of three chunks: 5 percent gives 21 recovery shards, enough for the 16
  // originals damaged below.
  auto spares = make_spares(32'768, ByteView(stream).subspan(32'768, 32'768), 1'200, 0.05);
  ASSERT_TRUE(spares);
  ASSERT_TRUE(restorer.data(0, ByteView(stream).first(32'768)));
  // Packets of the second chunk arrive except 4 of them, scattered (16 of its 84 shards).
  for (std::size_t at = 32'768; at < 65'536; at += 1'100) {
    const std::size_t n = std::min<std::size_t>(1'100, 65'536 - at);
    // The chunk takes 30 packets, and numbers 3, 11, 19 and 27 are left out.
    if (((at - 32'768) / 1'100) % 8 == 3) continue;
    ASSERT_TRUE(restorer.data(at, ByteView(stream).subspan(at, n)));
  }
  ASSERT_TRUE(restorer.data(65'536, ByteView(stream).subspan(65'536)));
  // Delivery stops at the first hole, after three packets of the second chunk, although the third
  // chunk is already held.
  EXPECT_EQ(restorer.delivered(), 32'768u + 3 * 1'100);
  // Once rebuilt, the group is gone and its last spares are refused.
  for (const Bytes& spare : *spares) (void)restorer.spare(spare);
  // Filling the holes releases the waiting third chunk as well, so delivery jumps to the end.
  EXPECT_EQ(restorer.delivered(), stream.size());
  EXPECT_TRUE(joined(restorer.ready()) == stream);
  // QUIC's late copies change nothing.
  ASSERT_TRUE(
      restorer.data(32'768 + 3 * 1'100, ByteView(stream).subspan(32'768 + 3 * 1'100, 1'100)));
  EXPECT_TRUE(joined(restorer.ready()) == stream);
  EXPECT_FALSE(restorer.gap_left());
}

// Two overlapping pieces copy exactly a shard's worth of bytes into it while leaving holes:
// counting copied bytes would take the shard for complete and deliver zeros for the holes.
TEST(RepairRestorer, OverlappingPiecesDoNotFillAHole) {
  Bytes stream = random_bytes(1'000, 6);
  // Group [100, 900): two originals of 400 bytes, recovery shards of 400.
  auto spares = make_spares(100, ByteView(stream).subspan(100, 800), 1'216, 0.5);
  ASSERT_TRUE(spares);
  // Datagrams of 1,216 bytes leave (1,216 - 16) / 3 = 400 bytes for a shard, so shard 0 is [100,
  // 500) and shard 1 is [500, 900).
  ASSERT_EQ(be((*spares)[0], 12, 2), 400u);
  Restorer restorer;
  ASSERT_TRUE(restorer.data(0, ByteView(stream).first(100)));
  ASSERT_TRUE(restorer.data(150, ByteView(stream).subspan(150, 250)));  // [150, 400)
  // Together with the piece before, 250 + 150 = 400 bytes have gone into shard 0, yet [100, 150)
  // and [400, 500) are still missing.
  ASSERT_TRUE(restorer.data(250, ByteView(stream).subspan(250, 150)));  // [250, 400) again
  ASSERT_TRUE(restorer.data(500, ByteView(stream).subspan(500, 400)));  // shard 1 whole
  Bytes one = (*spares)[0];
  // One recovery shard is just enough for one missing original. Had shard 0 been taken for
  // complete, nothing would be rebuilt.
  one.resize(HEADER + 400);  // recovery shard 0 alone
  ASSERT_TRUE(restorer.spare(one));
  EXPECT_EQ(restorer.delivered(), 900u);
  ASSERT_TRUE(restorer.data(900, ByteView(stream).subspan(900)));
  EXPECT_TRUE(joined(restorer.ready()) == stream);
}

// Bytes that arrive behind a gap are kept only up to a limit; past it the Restorer fails, so a gap
// that never closes can't use up memory.
TEST(RepairRestorer, TooMuchBehindAGap) {
  Restorer restorer;
  Bytes piece(PIECE, 1);
  Result<void> last;
  // Starting at 1 leaves byte 0 missing, so nothing can be delivered and every piece has to be
  // held.
  std::uint64_t at = 1;
  // Stops at the first failure. The bound lies two pieces beyond the limit, so a missing check
  // ends the loop with a success and fails the test.
  for (; at < MOST_HELD + 2 * PIECE && last; at += PIECE) last = restorer.data(at, piece);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), TOO_MUCH_TEXT);
}

// ---- The pump over a fake connection ----

struct Pipe {
  tcp::socket app;   // what the test writes to and reads from
  tcp::socket pump;  // what the pump bridges
};

// A real TCP pair on the loopback address. `connect` can finish before `accept` is called, because
// the system queues the connection, so one thread can do both in this order.
Pipe make_pipe(asio::any_io_executor executor) {
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket app(executor);
  app.connect(acceptor.local_endpoint());
  tcp::socket pump = acceptor.accept();
  return {std::move(app), std::move(pump)};
}

asio::awaitable<void> write_all_and_close(tcp::socket& socket, const Bytes& bytes) {
  // Uneven writes, so chunks come in every size.
  std::size_t at = 0;
  std::mt19937 random(11);
  while (at < bytes.size()) {
    // From 1 to 70,000 bytes, so a write may be smaller than a chunk or cover several.
    std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 70'000);
    co_await asio::async_write(socket, asio::buffer(bytes.data() + at, n), relay::use_tuple);
    at += n;
  }
  // Closes the sending direction alone: the other direction may still be carrying bytes to this
  // socket.
  socket.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> read_all(tcp::socket& socket, Bytes& out) {
  Bytes buffer(65'536);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), relay::use_tuple);
    // Appended before the error is looked at, so bytes that come along with it are not lost. The
    // end of the stream arrives as an error too.
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (error) co_return;
  }
}

struct Exchange {
  // A pump that hasn't finished when the run stops leaves this failure in place, so a hang can't
  // pass for a success.
  Result<void> left = fail("not run");
  Result<void> right = fail("not run");
  Bytes left_got;
  Bytes right_got;
  std::size_t datagrams = 0;
};

// Both pumps over a fake connection; a pump that fails closes the connection for the other,
// as the bridge does. `start_after` holds the writers back until the loss estimate is read.
Exchange exchange(Faults faults, const Bytes& one_way, const Bytes& other_way,
                  std::chrono::milliseconds start_after = {}, PumpOptions options = {}) {
  asio::io_context io;
  // FakeLink has no locks, so both pumps, the writers and the readers share this strand.
  auto strand = asio::make_strand(io);
  auto [a, b] = FakeLink::pair(strand, faults);
  Pipe left = make_pipe(strand);
  Pipe right = make_pipe(strand);
  Exchange result;
  auto spawn = [&](asio::awaitable<void> task) {
    asio::co_spawn(strand, std::move(task), asio::detached);
  };
  // Kept in a named variable because the coroutine reads the captured `options` when it runs,
  // after this call has returned. The pipes, results and writer below live until the end of the
  // function for the same reason.
  auto pump = [options](std::shared_ptr<FakeLink> self, std::shared_ptr<FakeLink> other, Pipe& p,
                        Result<void>& r) -> asio::awaitable<void> {
    r = co_await repair_pump(*self, p.pump, options);
    if (!r) other->fail_now();
    // Closing the pump's socket gives the test's reader its end of stream.
    p.pump.close();
  };
  spawn(pump(a, b, left, result.left));
  spawn(pump(b, a, right, result.right));
  auto writer = [start_after](tcp::socket& socket, const Bytes& bytes) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, start_after);
    co_await wait.async_wait(relay::use_tuple);
    co_await write_all_and_close(socket, bytes);
  };
  spawn(writer(left.app, one_way));
  spawn(writer(right.app, other_way));
  spawn(read_all(right.app, result.right_got));
  spawn(read_all(left.app, result.left_got));
  // Returns as soon as no work is left; the 60 seconds only cut off a run that is stuck.
  io.run_for(std::chrono::seconds(60));
  result.datagrams = a->datagrams_sent() + b->datagrams_sent();
  return result;
}

// Both directions run at once, and the bytes must be exact either way. The clean case shows that
// the pump itself changes nothing; the extra 13 bytes make the second stream end in an uneven
// chunk.
TEST(RepairPump, ExactBothWaysThroughReorderRepeatAndLoss) {
  const Bytes one_way = random_bytes(4 << 20, 21);
  const Bytes other_way = random_bytes((4 << 20) + 13, 22);
  struct Case {
    const char* what;
    Faults faults;
  };
  Faults clean;
  Faults lossy;
  lossy.drop = 0.05;
  lossy.repeat = 0.03;
  lossy.reorder = 0.1;
  lossy.datagram_drop = 0.05;
  lossy.reported_sent = 1'000;  // the sender sees a lossy connection from the start
  lossy.reported_lost = 50;
  for (const Case& c : {Case{"clean", clean}, Case{"lossy", lossy}}) {
    Exchange result = exchange(c.faults, one_way, other_way);
    EXPECT_TRUE(result.left) << c.what << ": " << result.left.error().text();
    EXPECT_TRUE(result.right) << c.what << ": " << result.right.error().text();
    EXPECT_TRUE(result.right_got == one_way) << c.what << " " << result.right_got.size();
    EXPECT_TRUE(result.left_got == other_way) << c.what << " " << result.left_got.size();
  }
}

// Packets that never come back are restored from the spares alone.
TEST(RepairPump, LostPacketsRestoredWithoutRetransmission) {
  const Bytes one_way = random_bytes(2 << 20, 31);
  Faults faults;
  faults.drop = 0.01;
  faults.retransmit = false;
  faults.drop_from = 4'096;  // the first and last packets arrive
  // A lost packet near the end could leave too little to rebuild from, so the final 4,096 bytes
  // are kept out of the dropping.
  faults.drop_to = (2 << 20) - 4'096;
  faults.reported_sent = 1'000;
  faults.reported_lost = 20;
  // The estimate reads its first counts after about 100 ms. Waiting 150 ms means the first chunks
  // already go out with spares; without them a lost packet could not come back at all.
  Exchange result = exchange(faults, one_way, {}, std::chrono::milliseconds(150));
  EXPECT_TRUE(result.left) << result.left.error().text();
  EXPECT_TRUE(result.right) << result.right.error().text();
  EXPECT_TRUE(result.right_got == one_way) << result.right_got.size();
  EXPECT_GT(result.datagrams, 0u);
}

// With spares off (to compare), losses wait for retransmission and nothing else changes.
TEST(RepairPump, SparesOffSendsNoDatagram) {
  const Bytes one_way = random_bytes(1 << 20, 51);
  Faults faults;
  faults.drop = 0.05;
  faults.reported_sent = 1'000;
  faults.reported_lost = 50;
  // The sender still sees 5 percent loss, which would normally call for spares, so the count of 0
  // comes from the option.
  Exchange result = exchange(faults, one_way, {}, {}, PumpOptions{.spares = false});
  EXPECT_TRUE(result.left) << result.left.error().text();
  EXPECT_TRUE(result.right) << result.right.error().text();
  EXPECT_TRUE(result.right_got == one_way) << result.right_got.size();
  EXPECT_EQ(result.datagrams, 0u);
}

// Losses nothing can restore and a stream that ends over them: the gap is reported.
TEST(RepairPump, StreamEndingOverAGap) {
  // Neither a retransmission nor a datagram gets through. Dropping stops at 150,000 of 200,000
  // bytes, so later bytes do arrive behind the gap and the end is seen.
  const Bytes one_way = random_bytes(200'000, 41);
  Faults faults;
  faults.drop = 0.2;
  faults.retransmit = false;
  faults.datagram_drop = 1.0;
  faults.drop_from = 4'096;
  faults.drop_to = 150'000;
  Exchange result = exchange(faults, one_way, {});
  ASSERT_FALSE(result.right);
  EXPECT_EQ(result.right.error().text(), GAP_AT_END_TEXT);
  // The application gets the bytes before the first gap, not those after it, so what it has is
  // short and not wrong.
  EXPECT_LT(result.right_got.size(), one_way.size());
}

}  // namespace
}  // namespace qm::repair
