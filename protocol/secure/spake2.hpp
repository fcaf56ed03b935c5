#pragma once

#include <array>
#include <cstdint>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::secure {

// SPAKE2 over the Ed25519 group, speaking the message format, M and N points,
// password-to-scalar hashing and transcript of python3-spake2's default parameters.
// Side A sends first in our protocol, but either side may finish first.
class Spake2 {
 public:
  enum class Side : std::uint8_t { A = 'A', B = 'B' };
  static constexpr std::size_t MESSAGE_SIZE = 33;
  static constexpr std::size_t SECRET_SIZE = 32;
  using Scalar = std::array<std::uint8_t, 32>;

  // Starts one side with a fresh random scalar.
  static Result<Spake2> start(Side side, ByteView password, ByteView identity_a,
                              ByteView identity_b);
  // Starts with a given secret scalar (32 bytes little-endian, below the group order), for
  // known answers.
  static Result<Spake2> start_with_scalar(Side side, ByteView password, ByteView identity_a,
                                          ByteView identity_b, const Scalar& scalar);

  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&& other) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  // The side letter followed by this side's element.
  ByteView message() const { return message_; }

  // The shared 32-byte secret, from the other side's message. Fails on a message of another
  // length or side, an element that is not a canonical point of the prime-order group, or our
  // own element reflected back.
  Result<Bytes> finish(ByteView peer_message) const;

 private:
  Spake2() = default;
  void wipe();

  Side side_ = Side::A;
  Scalar scalar_{};
  Scalar password_scalar_{};
  std::array<std::uint8_t, 32> password_hash_{};
  std::array<std::uint8_t, 32> identity_a_hash_{};
  std::array<std::uint8_t, 32> identity_b_hash_{};
  std::array<std::uint8_t, MESSAGE_SIZE> message_{};
};

}  // namespace qm::secure
