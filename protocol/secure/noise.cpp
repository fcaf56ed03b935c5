/*
 * Implements a two-message Noise handshake with a pre-shared key and fresh Curve25519 keys, and
 * the transport cipher that follows it. Each step feeds the running hash, the chaining key and the
 * cipher key, so both sides must mix the same bytes in the same order or the next tag fails. The
 * initiator writes first and the responder answers, each calling write_message and read_message in
 * turn. Then split() turns the chaining key into one key per direction, held by a Transport that
 * leaves nonce counting to its callers.
 */
#include "protocol/secure/noise.hpp"

#include <sodium.h>

#include <algorithm>

#include "protocol/secure/hmac.hpp"
#include "protocol/sodium.hpp"

namespace qm::secure::noise {
namespace {

constexpr std::string_view PROTOCOL_NAME = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";

// Four zero bytes, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> out{};
  // For n = 258 the bytes from index 4 on are 02 01, followed by six zeros.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

void wipe(Key& key) {
  sodium_memzero(key.data(), key.size());
}

// `out` needs room for the plaintext plus TAG_SIZE. It may be the plaintext's own buffer, as the
// channel uses it, since libsodium allows in-place work.
Result<std::size_t> seal(const Key& key, std::uint64_t n, ByteView ad, ByteView plain,
                         std::uint8_t* out) {
  static const std::uint8_t nothing = 0;
  const auto nonce = nonce_bytes(n);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          out, &written, plain.empty() ? &nothing : plain.data(), plain.size(),
          ad.empty() ? nullptr : ad.data(), ad.size(), nullptr, nonce.data(), key.data()) != 0) {
    return fail("encryption failed");
  }
  return static_cast<std::size_t>(written);
}

Result<std::size_t> open(const Key& key, std::uint64_t n, ByteView ad, ByteView cipher,
                         std::uint8_t* out) {
  // Anything shorter than a tag cannot be authentic, and it gets the same error as a wrong tag.
  if (cipher.size() < TAG_SIZE) return fail("authentication failed");
  const auto nonce = nonce_bytes(n);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, cipher.data(),
                                                cipher.size(), ad.empty() ? nullptr : ad.data(),
                                                ad.size(), nonce.data(), key.data()) != 0) {
    return fail("authentication failed");
  }
  return static_cast<std::size_t>(written);
}

Key fresh_key() {
  ensure_sodium();
  Key key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

Transport::~Transport() {
  wipe(send_);
  wipe(receive_);
}

// Changes no state, which lets a reader and a writer on different threads share one Transport
// without a lock. The caller must not use a nonce twice, because a repeat under one key breaks
// ChaCha20-Poly1305.
Result<std::size_t> Transport::encrypt(std::uint64_t nonce, ByteView plain,
                                       std::span<std::uint8_t> out) const {
  QM_ASSERT(out.size() >= plain.size() + TAG_SIZE);
  return seal(send_, nonce, {}, plain, out.data());
}

Result<std::size_t> Transport::decrypt(std::uint64_t nonce, ByteView cipher,
                                       std::span<std::uint8_t> out) const {
  QM_ASSERT(cipher.size() < TAG_SIZE || out.size() >= cipher.size() - TAG_SIZE);
  // libsodium writes nothing on failure but wants a valid pointer even for an empty plaintext.
  std::uint8_t spare = 0;
  return open(receive_, nonce, {}, cipher, out.empty() ? &spare : out.data());
}

// fresh_key initializes libsodium before the other constructor does any work with it.
Handshake::Handshake(Role role, const Key& psk, ByteView prologue)
    : Handshake(role, psk, prologue, fresh_key()) {}

Handshake::Handshake(Role role, const Key& psk, ByteView prologue, const Key& ephemeral_private)
    : role_(role), ephemeral_private_(ephemeral_private), psk_(psk) {
  // A name longer than the hash is hashed; the chaining key starts as that hash.
  hash_ = sha256({as_bytes(PROTOCOL_NAME)});
  chaining_ = hash_;
  // Mixed in even when empty, since that still hashes the hash once more; skipping it would put
  // the two sides out of step.
  mix_hash(prologue);
  crypto_scalarmult_base(ephemeral_public_.data(), ephemeral_private_.data());
}

Handshake::~Handshake() {
  wipe(chaining_);
  wipe(hash_);
  wipe(cipher_key_);
  wipe(ephemeral_private_);
  wipe(psk_);
}

void Handshake::mix_hash(ByteView data) {
  hash_ = sha256({hash_, data});
}

// Stretches the input to 64 bytes: the first half replaces the chaining key, the second the cipher
// key. The nonce may restart at zero because the cipher key is new.
void Handshake::mix_key(ByteView input) {
  std::array<std::uint8_t, 64> out{};
  hkdf_sha256(chaining_, input, {}, out);
  std::copy_n(out.begin(), 32, chaining_.begin());
  std::copy_n(out.begin() + 32, 32, cipher_key_.begin());
  nonce_ = 0;
  sodium_memzero(out.data(), out.size());
}

void Handshake::mix_key_and_hash(ByteView input) {
  std::array<std::uint8_t, 96> out{};
  hkdf_sha256(chaining_, input, {}, out);
  std::copy_n(out.begin(), 32, chaining_.begin());
  // The middle 32 bytes go into the hash, so the pre-shared key also affects the associated data
  // of later payloads.
  mix_hash(ByteView(out).subspan(32, 32));
  std::copy_n(out.begin() + 64, 32, cipher_key_.begin());
  nonce_ = 0;
  sodium_memzero(out.data(), out.size());
}

// In this pattern a key is always set before the first payload, so payloads are always
// encrypted.
void Handshake::encrypt_and_hash(ByteView plain, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + plain.size() + TAG_SIZE);
  // The hash so far serves as associated data, tying the payload to everything before it. It must
  // take in the ciphertext only after sealing, the order decrypt_and_hash follows too.
  auto written = seal(cipher_key_, nonce_, hash_, plain, out.data() + at);
  QM_ASSERT(written.has_value());
  ++nonce_;
  mix_hash(ByteView(out).subspan(at));
}

Result<Bytes> Handshake::decrypt_and_hash(ByteView cipher) {
  Bytes plain(cipher.size() >= TAG_SIZE ? cipher.size() - TAG_SIZE : 0);
  std::uint8_t spare = 0;
  // Returns on failure before the nonce and hash move on.
  QM_TRY(open(cipher_key_, nonce_, hash_, cipher, plain.empty() ? &spare : plain.data()));
  ++nonce_;
  mix_hash(cipher);
  return plain;
}

Result<void> Handshake::mix_dh() {
  Key shared{};
  // libsodium reports failure when the shared result is all zeros, as a low-order public key from
  // the peer would make it.
  if (crypto_scalarmult(shared.data(), ephemeral_private_.data(), remote_ephemeral_.data()) != 0) {
    return fail("bad ephemeral key");
  }
  mix_key(shared);
  wipe(shared);
  return {};
}

Result<Bytes> Handshake::write_message(ByteView payload) {
  QM_ASSERT(writes_next());
  QM_ASSERT(payload.size() + 32 + TAG_SIZE <= MAX_MESSAGE);
  Bytes out;
  // The pre-shared key goes in once, ahead of the first message's public key, so even that first
  // payload needs it to open.
  if (step_ == 0) mix_key_and_hash(psk_);
  out.insert(out.end(), ephemeral_public_.begin(), ephemeral_public_.end());
  mix_hash(ephemeral_public_);
  mix_key(ephemeral_public_);  // with a pre-shared key, e also feeds the key
  // Only the second message can do this, as by then each side holds the other's public key.
  if (step_ == 1) QM_TRY(mix_dh());
  encrypt_and_hash(payload, out);
  ++step_;
  return out;
}

// Mirrors write_message step by step. The peer's key is mixed in before the tag is checked, so
// after an error this state is spoiled and the handshake must start over with a new object.
Result<Bytes> Handshake::read_message(ByteView message) {
  QM_ASSERT(!finished() && !writes_next());
  if (message.size() < 32 + TAG_SIZE) return fail("handshake message too short");
  if (step_ == 0) mix_key_and_hash(psk_);
  std::copy_n(message.begin(), 32, remote_ephemeral_.begin());
  mix_hash(remote_ephemeral_);
  mix_key(remote_ephemeral_);
  if (step_ == 1) QM_TRY(mix_dh());
  QM_TRY_ASSIGN(Bytes payload, decrypt_and_hash(message.subspan(32)));
  ++step_;
  return payload;
}

std::shared_ptr<const Transport> Handshake::split() const {
  QM_ASSERT(finished());
  std::array<std::uint8_t, 64> out{};
  hkdf_sha256(chaining_, {}, {}, out);
  Key first{}, second{};
  std::copy_n(out.begin(), 32, first.begin());
  std::copy_n(out.begin() + 32, 32, second.begin());
  sodium_memzero(out.data(), out.size());
  // The first key protects what the initiator sends.
  auto transport = role_ == Role::Initiator ? std::make_shared<const Transport>(first, second)
                                            : std::make_shared<const Transport>(second, first);
  wipe(first);
  wipe(second);
  return transport;
}

}  // namespace qm::secure::noise
