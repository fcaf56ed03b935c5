/*
 * Exercises connected sockets and listeners over real loopback TCP and over socket pairs. The
 * tests cover waking a blocked reader, deadlines, writes to a peer that has gone, the addresses of
 * both ends, and accepting or refusing connections. The blocking socket calls carry a time limit,
 * so a broken wake-up shows as a failed expectation rather than a hang.
 */
#include "platform/net/socket.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/secure_fixture.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using testing::soon;

TEST(Socket, ShutdownWakesABlockedReader) {
  auto sockets = testing::tcp_pair();
  // Starts as an error, so a reader that stored no result would fail the assertion below.
  Result<std::size_t> got = fail("not run");
  std::thread reader([&] {
    std::uint8_t byte;
    got = sockets.a->read_some({&byte, 1}, soon());
  });
  const auto started = Clock::now();
  sockets.a->shutdown();
  // The join must come before `got` is read, since the reader thread writes it without a lock.
  reader.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 0u);
  // The reader's own deadline is 60 seconds away, so ending within 30 shows that the shutdown
  // ended the read.
  EXPECT_LT(Clock::now() - started, 30s);
}

TEST(Socket, DeadlinesEndReadsAndWrites) {
  auto sockets = testing::socket_pair();
  std::uint8_t byte;
  auto read = sockets.a->read_some({&byte, 1}, Clock::now() + 100ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read timed out");

  // A peer that never reads fills the buffers; the writer gives up at its deadline.
  const Bytes lots(64 << 20);
  auto write = sockets.a->write_all(lots, Clock::now() + 200ms);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "write timed out");
}

TEST(Socket, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto sockets = testing::tcp_pair();
  sockets.b.reset();
  Result<void> written;
  // The first writes may still be accepted before the peer's reset arrives.
  for (const auto give_up = soon(); written && Clock::now() < give_up;) {
    // Success keeps the loop going; the first error ends it and is the one checked below.
    written = sockets.a->write_all(Bytes(4096), soon());
    if (written) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write");
}

TEST(Socket, KnowsBothEndsAddresses) {
  auto sockets = testing::tcp_pair();
  auto peer = sockets.b->peer_address();
  auto local = sockets.a->local_address();
  ASSERT_TRUE(peer && local);
  EXPECT_EQ(*peer, *local);
  EXPECT_EQ(peer->address_text(), "127.0.0.1");
}

TEST(Listener, AcceptsOnLoopbackAndTimesOutQuietly) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  auto none = listener->accept(50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Saved first, because the next assignment replaces the listener. The new one is bound while the
  // old still holds this port, so it gets a different number.
  const std::uint16_t port = listener->port();
  listener = Listener::bind("127.0.0.1", 0);  // the first one is closed: nobody listens now
  auto refused = Socket::connect("127.0.0.1", port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connect: Connection refused");
}

}  // namespace
}  // namespace qm::net
