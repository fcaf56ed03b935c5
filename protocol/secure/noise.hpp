#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::secure::noise {

using Key = std::array<std::uint8_t, 32>;

// ChaCha20-Poly1305's tag, added to every encrypted payload.
inline constexpr std::size_t TAG_SIZE = 16;
// The longest Noise message.
inline constexpr std::size_t MAX_MESSAGE = 65535;

// The transport keys after a handshake, used statelessly: the caller passes each message's
// nonce. Never changes once made, so one thread may encrypt while another decrypts.
class Transport {
 public:
  Transport(const Key& send, const Key& receive) : send_(send), receive_(receive) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Encrypts `plain` into `out` (at least plain.size() + TAG_SIZE bytes) under the send key.
  // Returns the ciphertext's length.
  Result<std::size_t> encrypt(std::uint64_t nonce, ByteView plain,
                              std::span<std::uint8_t> out) const;
  // Decrypts and authenticates `cipher` into `out` (at least cipher.size() - TAG_SIZE bytes)
  // under the receive key. Returns the plaintext's length.
  Result<std::size_t> decrypt(std::uint64_t nonce, ByteView cipher,
                              std::span<std::uint8_t> out) const;

 private:
  Key send_;
  Key receive_;
};

// Noise_NNpsk0_25519_ChaChaPoly_SHA256: psk, e from the initiator; e, ee from the responder.
class Handshake {
 public:
  enum class Role { Initiator, Responder };

  // A fresh ephemeral key from the system's random source.
  Handshake(Role role, const Key& psk, ByteView prologue = {});
  // A given ephemeral private key, for known answers.
  Handshake(Role role, const Key& psk, ByteView prologue, const Key& ephemeral_private);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  bool finished() const { return step_ == 2; }
  // Whether the next message is ours to write.
  bool writes_next() const { return !finished() && (step_ == 0) == (role_ == Role::Initiator); }

  // The next handshake message, carrying `payload` encrypted.
  Result<Bytes> write_message(ByteView payload);
  // Processes the peer's next message and returns its payload; an error when it does not
  // authenticate (another pre-shared key) or has the wrong shape.
  Result<Bytes> read_message(ByteView message);

  // The transport keys; only once finished.
  std::shared_ptr<const Transport> split() const;

 private:
  void mix_hash(ByteView data);
  void mix_key(ByteView input);
  void mix_key_and_hash(ByteView input);
  void encrypt_and_hash(ByteView plain, Bytes& out);
  Result<Bytes> decrypt_and_hash(ByteView cipher);
  Result<void> mix_dh();

  Role role_;
  int step_ = 0;
  Key chaining_{};
  Key hash_{};
  Key cipher_key_{};
  std::uint64_t nonce_ = 0;
  Key ephemeral_private_{};
  Key ephemeral_public_{};
  Key remote_ephemeral_{};
  Key psk_{};
};

}  // namespace qm::secure::noise
