/*
 * Runs both sides of the Noise handshake against each other and against recorded test vectors,
 * then checks refusals and the wiping of keys. The sides must take turns: the initiator writes,
 * the responder reads and answers, and only once both are finished does split() give the transport
 * ciphers. Fixed ephemeral keys make the bytes repeatable, so they can be compared with the
 * vectors.
 */
#include "protocol/secure/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "tools/vectors.hpp"

namespace qm::secure::noise {
namespace {

using tools::unhex;

// The hex must not decode to more bytes than a Key holds, since the copy is not bounded. A shorter
// text leaves zeros at the end.
Key key_of(const std::string& hex) {
  Key k{};
  const Bytes b = unhex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(Noise, MatchesTheKnownAnswers) {
  auto vectors = tools::read_vectors(QM_TESTDATA_DIR "/noise-nnpsk0-25519-chachapoly-sha256.txt");
  // Without this, an empty vector file would skip the loop and leave its comparisons undone.
  ASSERT_GE(vectors.size(), 4u);
  bool saw_prologue = false;
  for (auto& v : vectors) {
    ASSERT_EQ(v["handshake"], "Noise_NNpsk0_25519_ChaChaPoly_SHA256");
    const Bytes prologue = unhex(v["prologue"]);
    // Remembers whether some vector had a prologue, so that the check after the loop notices if
    // that input is no longer covered.
    saw_prologue |= !prologue.empty();
    const Key psk = key_of(v["preshared_key"]);
    Handshake initiator(Handshake::Role::Initiator, psk, prologue, key_of(v["gen_init_ephemeral"]));
    Handshake responder(Handshake::Role::Responder, psk, prologue, key_of(v["gen_resp_ephemeral"]));

    auto m0 = initiator.write_message(unhex(v["msg_0_payload"]));
    ASSERT_TRUE(m0);
    EXPECT_EQ(*m0, unhex(v["msg_0_ciphertext"]));
    auto p0 = responder.read_message(*m0);
    ASSERT_TRUE(p0);
    EXPECT_EQ(*p0, unhex(v["msg_0_payload"]));

    auto m1 = responder.write_message(unhex(v["msg_1_payload"]));
    ASSERT_TRUE(m1);
    EXPECT_EQ(*m1, unhex(v["msg_1_ciphertext"]));
    auto p1 = initiator.read_message(*m1);
    ASSERT_TRUE(p1);
    EXPECT_EQ(*p1, unhex(v["msg_1_payload"]));
    ASSERT_TRUE(initiator.finished() && responder.finished());

    // Transport messages alternate direction; each direction counts its nonces from 0.
    const auto to_responder = initiator.split(), to_initiator = responder.split();
    // Messages 0 and 1 were the handshake, so the transport starts at 2 and runs until the first
    // number missing from the vector.
    for (int i = 2; v.count("msg_" + std::to_string(i) + "_payload"); ++i) {
      const bool from_initiator = i % 2 == 0;
      const auto& sender = from_initiator ? *to_responder : *to_initiator;
      const auto& receiver = from_initiator ? *to_initiator : *to_responder;
      // Messages 2 and 3 both use nonce 0, one in each direction, and 4 and 5 use nonce 1.
      const std::uint64_t nonce = static_cast<std::uint64_t>((i - 2) / 2);
      const Bytes payload = unhex(v["msg_" + std::to_string(i) + "_payload"]);
      Bytes cipher(payload.size() + TAG_SIZE);
      ASSERT_TRUE(sender.encrypt(nonce, payload, cipher));
      EXPECT_EQ(cipher, unhex(v["msg_" + std::to_string(i) + "_ciphertext"])) << i;
      Bytes plain(payload.size());
      ASSERT_TRUE(receiver.decrypt(nonce, cipher, plain));
      EXPECT_EQ(plain, payload);
      // The right bytes under the wrong nonce must fail, which shows that the nonce is part of
      // what is authenticated.
      EXPECT_FALSE(receiver.decrypt(nonce + 1, cipher, plain));
    }
  }
  EXPECT_TRUE(saw_prologue);
}

TEST(Noise, AnotherKeyOrPrologueFailsTheFirstMessage) {
  const Key psk = key_of(std::string(64, 'a'));
  Key other = psk;
  // One flipped bit in the last byte is enough to make it another key.
  other[31] ^= 1;
  struct Case {
    const char* name;
    Key responder_psk;
    Bytes responder_prologue;
  } cases[] = {{"other key", other, {}}, {"other prologue", psk, {1}}};
  for (auto& c : cases) {
    Handshake initiator(Handshake::Role::Initiator, psk);
    Handshake responder(Handshake::Role::Responder, c.responder_psk, c.responder_prologue);
    auto m0 = initiator.write_message({});
    ASSERT_TRUE(m0);
    // An empty payload still costs 48 bytes: a 32-byte ephemeral public key and a 16-byte tag. The
    // read of 47 bytes below is therefore one short.
    EXPECT_EQ(m0->size(), 48u);
    auto read = responder.read_message(*m0);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text(), "authentication failed");
  }
  Handshake responder(Handshake::Role::Responder, psk);
  EXPECT_FALSE(responder.read_message(Bytes(47)));
}

TEST(Noise, TransportKeysAreWipedWhenDropped) {
  Key send{}, receive{};
  send.fill(0xAB);
  receive.fill(0xCD);
  // The object is built inside a buffer that outlives it, so its bytes can still be inspected
  // after the destructor has run.
  alignas(Transport) std::array<std::uint8_t, sizeof(Transport)> storage{};
  auto* transport = new (storage.data()) Transport(send, receive);
  // The key must be visible in the buffer first; otherwise finding none of it afterwards would
  // prove nothing.
  ASSERT_NE(std::count(storage.begin(), storage.end(), 0xAB), 0);
  transport->~Transport();
  EXPECT_EQ(std::count(storage.begin(), storage.end(), 0xAB), 0);
  EXPECT_EQ(std::count(storage.begin(), storage.end(), 0xCD), 0);
}

}  // namespace
}  // namespace qm::secure::noise
