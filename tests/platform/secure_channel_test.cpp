/*
 * Tests the encrypted channel, the handshake that sets it up and the greeting frames beneath it. A
 * message is cut into chunks, each sent as a two-byte length and a ciphertext that holds a flag
 * byte and data; the reader joins them until the flag says the message is complete. Captured or
 * forged bytes are fed to a fresh reader to see what it accepts and which error it gives. Chunks
 * are numbered from zero on both sides, so their order matters. Writers mostly run on a thread of
 * their own, since a large message can fill the socket before anyone reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/net/socket.hpp"
#include "protocol/secure/channel.hpp"
#include "protocol/secure/handshake.hpp"
#include "tests/platform/secure_fixture.hpp"

namespace qm::secure {
namespace {

using testing::soon;

// The product alone repeats every 256 bytes; the second term shifts the pattern by one after each
// 65536. Byte 0 is 0 and byte 65536 is 1, so data from different parts of a long message can be
// told apart.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  return out;
}

// Reads everything from `socket` until its peer shuts down.
Bytes drain(net::Socket& socket) {
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = socket.read_some(buffer, soon());
    EXPECT_TRUE(got) << got.error().text();
    // Zero bytes mean the peer has finished. On an error the failure is recorded and whatever
    // arrived so far is returned.
    if (!got || *got == 0) return out;
    out.insert(out.end(), buffer, buffer + *got);
  }
}

// The ciphertext lengths of the chunks in a captured stream.
std::vector<std::size_t> chunk_lengths(const Bytes& wire) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at + 2 <= wire.size();) {
    // High byte first: 0x00 0x11 is a chunk of 17 bytes. The length doesn't count its own two
    // bytes, hence the 2 added below.
    const std::size_t length = (std::size_t{wire[at]} << 8) | wire[at + 1];
    out.push_back(length);
    at += 2 + length;
  }
  return out;
}

// Sends `message` through a SecureWriter and returns the bytes that went on the wire.
Bytes capture(const testing::Transports& keys, ByteView message) {
  // Each call makes a new writer, whose chunk numbers start from zero again, so the bytes can be
  // read by any new reader with the same keys.
  auto sockets = testing::socket_pair();
  SecureWriter writer(keys.initiator, std::make_unique<net::SocketWriter>(sockets.a));
  Result<void> sent;
  std::thread sender([&] {
    sent = writer.send(message);
    // Without this, drain would go on waiting for more bytes.
    sockets.a->shutdown();
  });
  Bytes wire = drain(*sockets.b);
  sender.join();
  EXPECT_TRUE(sent) << sent.error().text();
  return wire;
}

// Feeds raw bytes to a SecureReader and returns what it makes of them.
Result<Bytes> receive_from(const testing::Transports& keys, const Bytes& wire) {
  // The bytes are fed from a thread because they may be more than the socket holds while nobody
  // reads.
  auto sockets = testing::socket_pair();
  std::thread feeder([&] {
    EXPECT_TRUE(sockets.a->write_all(wire, soon()));
    sockets.a->shutdown();
  });
  SecureReader reader(keys.responder, std::make_unique<net::SocketReader>(sockets.b));
  auto message = reader.receive();
  sockets.b->shutdown();
  feeder.join();
  return message;
}

// A ciphertext is the data plus 17 bytes, one for the flag and 16 for the tag. Its length must fit
// 65535, which leaves 65518 bytes of data. One byte more starts a second chunk of 18, while
// exactly twice that makes two full chunks with no empty one after them.
TEST(SecureChannel, CutsMessagesAtChunkBoundaries) {
  const auto keys = testing::transports();
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {0, {17}}, {1, {18}}, {65518, {65535}}, {65519, {65535, 18}}, {2 * 65518, {65535, 65535}},
  };
  for (const auto& c : cases) {
    const Bytes message = pattern(c.size);
    const Bytes wire = capture(keys, message);
    EXPECT_EQ(chunk_lengths(wire), c.chunks) << c.size;
    auto received = receive_from(keys, wire);
    ASSERT_TRUE(received) << c.size << ": " << received.error().text();
    EXPECT_EQ(*received, message) << c.size;
  }
  // An empty message still sends a chunk: 2 bytes of length and 17 of ciphertext.
  EXPECT_EQ(capture(keys, {}).size(), 19u);
}

TEST(SecureChannel, CarriesTheLargestMessageAndRefusesOneByteMore) {
  auto sockets = testing::tcp_pair();
  const auto keys = testing::transports();
  SecureWriter writer(keys.initiator, std::make_unique<net::SocketWriter>(sockets.a));
  SecureReader reader(keys.responder, std::make_unique<net::SocketReader>(sockets.b));

  Bytes message = pattern(MESSAGE_LIMIT + 1);
  auto refused = writer.send(message);
  ASSERT_FALSE(refused);
  // The size is checked before the first chunk is sent, so a refusal leaves the channel usable.
  EXPECT_EQ(refused.error().text(), "message too large");
  // Nothing went out: the reader's next bytes are those of the message below.
  message.pop_back();
  Result<void> sent;
  std::thread sender([&] { sent = writer.send(message); });
  auto received = reader.receive();
  sender.join();
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(received) << received.error().text();
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print both messages in full.
  EXPECT_TRUE(*received == message);
}

// Chunks made by hand, for what a correct writer never sends.
struct Forger {
  // A reference, so the transports must outlive the forger. A temporary given in braces, as in the
  // other-direction case below, lives as long as the forger because this is an aggregate; a
  // constructor would end that.
  const testing::Transports& keys;
  // Has to start at zero and go up by one per chunk, as a new reader counts the same way.
  std::uint64_t nonce = 0;
  Bytes wire;

  // Encrypts a chunk properly, so the reader gets past authentication and has to judge the
  // contents. Flag 1 says that more follows, 0 that the message ends here. Without a flag the
  // plaintext can be empty, and the ciphertext is then a bare tag.
  void chunk(std::uint8_t flag, ByteView piece, bool with_flag = true) {
    Bytes plain;
    if (with_flag) plain.push_back(flag);
    plain.insert(plain.end(), piece.begin(), piece.end());
    Bytes cipher(plain.size() + noise::TAG_SIZE);
    ASSERT_TRUE(keys.initiator->encrypt(nonce++, plain, cipher));
    raw(cipher);
  }
  // Adds the length and the given bytes as they are.
  void raw(ByteView cipher) {
    wire.push_back(static_cast<std::uint8_t>(cipher.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(cipher.size()));
    wire.insert(wire.end(), cipher.begin(), cipher.end());
  }
};

TEST(SecureChannel, RefusesWhatACorrectWriterNeverSends) {
  const auto keys = testing::transports();
  const Bytes three_chunks = capture(keys, pattern(2 * 65518 + 5));
  const auto lengths = chunk_lengths(three_chunks);
  ASSERT_EQ(lengths.size(), 3u);
  // Offsets just past the first and second chunk, their length bytes included: 2 + 65535 = 65537,
  // then 131074.
  const std::size_t first_end = 2 + lengths[0], second_end = first_end + 2 + lengths[1];

  struct Case {
    std::string name;
    Bytes wire;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Forger f{keys};
    f.chunk(2, as_bytes("x"));
    cases.push_back({"flag 2", f.wire, "bad chunk flag 2"});
  }
  {
    Forger f{keys};
    f.chunk(1, as_bytes("abc"));
    // The first chunk is accepted, so the flag is checked on later chunks too.
    f.chunk(255, {});
    cases.push_back({"flag 255 after a good chunk", f.wire, "bad chunk flag 255"});
  }
  {
    Forger f{keys};
    f.chunk(0, {}, false);
    cases.push_back({"no flag byte", f.wire, "empty chunk"});
  }
  // A ciphertext of no bytes has no room for a tag and fails like a forged one.
  cases.push_back({"zero length", Bytes{0, 0}, "authentication failed"});
  {
    Bytes tampered = three_chunks;
    // Byte 40 lies in the ciphertext, past the two length bytes, so the chunk still has its right
    // size and only the tag gives the change away.
    tampered[first_end + 40] ^= 0x01;
    cases.push_back({"tampered second chunk", tampered, "authentication failed"});
  }
  {
    // Whole chunks, untouched but out of turn: the reader opens the third with the number of the
    // second, and the tag doesn't match.
    Bytes reordered(three_chunks.begin(), three_chunks.begin() + first_end);
    reordered.insert(reordered.end(), three_chunks.begin() + second_end, three_chunks.end());
    reordered.insert(reordered.end(), three_chunks.begin() + first_end,
                     three_chunks.begin() + second_end);
    cases.push_back({"last two chunks swapped", reordered, "authentication failed"});
  }
  {
    // The second chunk arrives where the reader expects number 0.
    Bytes missing(three_chunks.begin() + first_end, three_chunks.end());
    cases.push_back({"first chunk missing", missing, "authentication failed"});
  }
  // Cut short after 98 bytes of the second ciphertext.
  cases.push_back({"stream ends inside a chunk",
                   Bytes(three_chunks.begin(), three_chunks.begin() + first_end + 100),
                   "connection closed"});
  cases.push_back({"stream ends inside a length", Bytes{0x01}, "connection closed"});
  {
    // Another key: the responder's own sending key.
    Forger f{testing::Transports{keys.responder, keys.initiator}};
    // Sealed with the key the responder sends with, not the one it receives with, so a message
    // can't be played back to its own sender.
    f.chunk(0, as_bytes("hello"));
    cases.push_back({"other direction's key", f.wire, "authentication failed"});
  }

  for (const auto& c : cases) {
    auto received = receive_from(keys, c.wire);
    ASSERT_FALSE(received) << c.name;
    EXPECT_EQ(received.error().text(), c.error) << c.name;
  }
}

TEST(SecureChannel, ReceiverRefusesAPeerThatSendsTooMuch) {
  const auto keys = testing::transports();
  Forger f{keys};
  const Bytes piece = pattern(CHUNK_LIMIT);
  // 512 full chunks come to just under the limit; the 513th passes it.
  for (int i = 0; i < 513; ++i) f.chunk(1, piece);
  auto received = receive_from(keys, f.wire);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "message too large");

  // Exactly the limit, in pieces of odd sizes, is fine.
  Forger exact{keys};
  std::size_t left = MESSAGE_LIMIT;
  // The sizes run 1, 8, 57 and so on; the remainder plus one stays between 1 and CHUNK_LIMIT, so a
  // piece is neither empty nor too long. The last piece is cut to what is left and is the one with
  // flag 0.
  for (std::size_t size = 1; left > 0; size = size * 7 % CHUNK_LIMIT + 1) {
    const std::size_t take = std::min(size, left);
    left -= take;
    exact.chunk(left > 0 ? 1 : 0, ByteView(piece).first(take));
  }
  auto whole = receive_from(keys, exact.wire);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), MESSAGE_LIMIT);
}

TEST(SecureChannel, BothDirectionsAtOnceOverTcpAfterAHandshake) {
  auto sockets = testing::tcp_pair();
  noise::Key psk{};
  psk[0] = 7;
  auto a = net::split(sockets.a);
  auto b = net::split(sockets.b);
  // Stands in until the thread has an outcome, as a result must hold a value or an error.
  Result<SecureChannel> responder = fail("not run");
  // The two ends wait for each other's messages, so they can't run one after the other on a single
  // thread.
  std::thread agent(
      [&] { responder = handshake(std::move(b.reader), std::move(b.writer), psk, false); });
  auto initiator = handshake(std::move(a.reader), std::move(a.writer), psk, true);
  agent.join();
  ASSERT_TRUE(initiator) << initiator.error().text();
  ASSERT_TRUE(responder) << responder.error().text();

  // Many messages each way, the two halves of each end on different threads.
  constexpr int count = 50;
  // Sends on a thread while receiving on the caller's, so neither end stops reading while it
  // writes. Sizes go from 0 to 49 * 9001 = 441049 bytes, up to seven chunks.
  auto talk = [&](SecureChannel& channel, std::uint8_t tag) {
    std::thread writer([&] {
      for (int i = 0; i < count; ++i) {
        Bytes message = pattern(static_cast<std::size_t>(i) * 9001);
        if (!message.empty()) message[0] = tag;
        EXPECT_TRUE(channel.writer.send(message));
      }
    });
    for (int i = 0; i < count; ++i) {
      auto got = channel.reader.receive();
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->size(), static_cast<std::size_t>(i) * 9001);
      if (!got->empty()) {
        // The ends use tags 0 and 1, so the other's tag is the own one with its lowest bit
        // flipped. Getting one's own tag back would mean crossed directions. The empty first
        // message has no byte to carry it.
        EXPECT_EQ((*got)[0], tag ^ 1);
      }
    }
    writer.join();
  };
  std::thread other([&] { talk(*responder, 1); });
  talk(*initiator, 0);
  other.join();
}

// A stream that hands out bytes in reads of at most `step`, counting the reads.
class CountedStream final : public ReadStream {
 public:
  CountedStream(Bytes bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  // Gives the least of the room offered, the bytes left and the step. Once all is handed out it
  // returns 0, which the reader takes as the end of the stream.
  Result<std::size_t> read_some(std::span<std::uint8_t> into) override {
    ++reads;
    const std::size_t n = std::min({into.size(), bytes_.size() - at_, step_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return n;
  }
  // Reads come from memory and can't block, so a deadline has nothing to do.
  void set_deadline(std::optional<Clock::time_point>) override {}
  void close() override {}
  int reads = 0;

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  std::size_t step_;
};

TEST(SecureChannel, MessagesReadAheadTogetherComeOutOneByOne) {
  const auto keys = testing::transports();
  // Small and multi-chunk messages back to back, so that reads end inside chunks, inside
  // lengths and between messages.
  const std::vector<std::size_t> sizes = {0, 1, 300, 65518, 65519, 200000, 5, 0, 131036};
  auto sockets = testing::socket_pair();
  SecureWriter writer(keys.initiator, std::make_unique<net::SocketWriter>(sockets.a));
  std::thread sender([&] {
    for (std::size_t size : sizes) EXPECT_TRUE(writer.send(pattern(size)));
    sockets.a->shutdown();
  });
  const Bytes wire = drain(*sockets.b);
  sender.join();

  // A step of 1 splits each length in two; 70001 is more than the 65537 bytes a full chunk takes
  // on the wire, so a read ends in the middle of the next.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{70001}, wire.size()}) {
    auto stream = std::make_unique<CountedStream>(wire, step);
    // Taken before the pointer is moved. The stream then belongs to the reader, so the reference
    // is good for as long as the reader lives.
    CountedStream& counted = *stream;
    SecureReader reader(keys.responder, std::move(stream));
    Bytes message(21, 0xee);  // left over from before
    for (std::size_t size : sizes) {
      auto got = reader.receive(message);
      ASSERT_TRUE(got) << step << "/" << size << ": " << got.error().text();
      // The old contents must be replaced, not added to, and a shorter message must shrink the
      // buffer.
      ASSERT_EQ(message, pattern(size)) << step << "/" << size;
    }
    auto end = reader.receive(message);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "connection closed");
    // Reading ahead: a stream that gives everything at once is read a few times, not once
    // per chunk.
    if (step == wire.size()) {
      // The nine messages make 14 chunks, so one read per chunk would go far over this.
      EXPECT_LT(counted.reads, 5);
    }
  }
}

TEST(Handshake, ReportsEachEndsFailure) {
  // The keys differ in a single byte, which is enough to fail.
  noise::Key psk{}, other{};
  other[5] = 1;
  struct Case {
    std::string name;
    noise::Key responder_key;
    Bytes first_frame;  // sent instead of the initiator's message when not empty
    std::string responder_error;
    std::string initiator_error;
  } cases[] = {
      {"other key",
       other,
       {},
       "key mismatch: authentication failed",
       "peer closed during handshake: connection closed"},
      {"oversized frame", psk, Bytes{0x04, 0x01},
       "peer closed during handshake: too much for a greeting", ""},
      {"short message", psk, Bytes{0x00, 0x02, 1, 2}, "key mismatch: handshake message too short",
       ""},
  };
  for (auto& c : cases) {
    auto sockets = testing::socket_pair();
    auto a = net::split(sockets.a);
    auto b = net::split(sockets.b);
    Result<SecureChannel> responder = fail("not run");
    std::thread agent([&] {
      responder = handshake(std::move(b.reader), std::move(b.writer), c.responder_key, false);
    });
    if (c.first_frame.empty()) {
      // The initiator isn't told that the keys differ; it merely sees the stream close.
      auto initiator = handshake(std::move(a.reader), std::move(a.writer), psk, true);
      ASSERT_FALSE(initiator) << c.name;
      EXPECT_EQ(initiator.error().text(), c.initiator_error) << c.name;
    } else {
      // Raw bytes take the initiator's place here, so no initiator error is compared. 0x04 0x01
      // announces 1025 bytes, one over the limit of a greeting; 0x00 0x02 is framed correctly but
      // too short to be a handshake message.
      ASSERT_TRUE(sockets.a->write_all(c.first_frame, soon()));
    }
    agent.join();
    ASSERT_FALSE(responder) << c.name;
    EXPECT_EQ(responder.error().text(), c.responder_error) << c.name;
    // The failing end closed its streams: the peer sees the end and no reply.
    std::uint8_t byte;
    auto tail = sockets.a->read_some({&byte, 1}, soon());
    ASSERT_TRUE(tail) << c.name;
    EXPECT_EQ(*tail, 0u) << c.name;
  }
}

TEST(Greeting, LimitIsCheckedBeforeTheBytesAreRead) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{1024}, std::size_t{1025}}) {
    auto sockets = testing::socket_pair();
    net::SocketReader reader(sockets.b);
    reader.set_deadline(soon());
    // Only the prefix goes out when the frame is too long: a reader that waited for its bytes
    // would hang until the deadline.
    Bytes wire{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    // At 1025 the two length bytes are all that is sent.
    if (length <= 1024) wire.resize(2 + length, 0x5a);
    ASSERT_TRUE(sockets.a->write_all(wire, soon()));
    auto frame = read_greeting(reader);
    if (length <= 1024) {
      ASSERT_TRUE(frame) << frame.error().text();
      EXPECT_EQ(frame->size(), length);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().text(), "too much for a greeting");
    }
  }
  auto sockets = testing::socket_pair();
  net::SocketWriter writer(sockets.a);
  // Writing goes up to 65535, the largest length two bytes can hold, and so further than the 1024
  // that reading accepts.
  EXPECT_TRUE(write_greeting(writer, Bytes(65535)));
  auto too_long = write_greeting(writer, Bytes(65536));
  ASSERT_FALSE(too_long);
}

}  // namespace
}  // namespace qm::secure
