/*
 * Derives a shared secret from a password that both sides know, using libsodium's Ed25519 group
 * operations. start draws a random scalar and start_with_scalar builds the outgoing message: the
 * scalar times the base point, blinded by the password scalar times M for side A or N for side B.
 * finish checks the peer's message, removes the peer's blinding, multiplies by its own scalar and
 * hashes the result with the transcript. Different passwords raise no error but give different
 * secrets, so the caller must confirm the key afterwards.
 */
#include "protocol/secure/spake2.hpp"

#include <sodium.h>

#include <algorithm>

#include "protocol/secure/hmac.hpp"
#include "protocol/sodium.hpp"

namespace qm::secure {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

// python3-spake2's "arbitrary elements" for the seeds "M" and "N": points nobody knows the
// discrete logarithm of.
constexpr Point M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                     0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                     0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                     0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                     0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// HKDF-SHA256 of the password (empty salt, info "SPAKE2 pw") to 48 bytes, read as a
// big-endian number and reduced modulo the group order.
Spake2::Scalar password_to_scalar(ByteView password) {
  // 48 bytes are far more than the group order needs, which keeps the reduced value close to
  // uniform. libsodium reads little-endian, so the bytes are reversed: the last byte of `expanded`
  // becomes wide[0], and the unused high bytes of `wide` stay zero, leaving the number unchanged.
  std::array<std::uint8_t, 48> expanded{};
  hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), expanded);
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::reverse_copy(expanded.begin(), expanded.end(), wide.begin());
  Spake2::Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(expanded.data(), expanded.size());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

// Every failure in finish returns this same error, whichever check refused the message.
Error bad_message() {
  return fail("bad pairing message");
}

}  // namespace

Result<Spake2> Spake2::start(Side side, ByteView password, ByteView identity_a,
                             ByteView identity_b) {
  ensure_sodium();
  Scalar scalar{};
  crypto_core_ed25519_scalar_random(scalar.data());
  auto started = start_with_scalar(side, password, identity_a, identity_b, scalar);
  // start_with_scalar keeps its own copy in the object, so this one can go whether or not it
  // succeeded.
  sodium_memzero(scalar.data(), scalar.size());
  return started;
}

Result<Spake2> Spake2::start_with_scalar(Side side, ByteView password, ByteView identity_a,
                                         ByteView identity_b, const Scalar& scalar) {
  Spake2 self;
  self.side_ = side;
  self.scalar_ = scalar;
  self.password_scalar_ = password_to_scalar(password);
  self.password_hash_ = sha256({password});
  self.identity_a_hash_ = sha256({identity_a});
  self.identity_b_hash_ = sha256({identity_b});

  Point own{}, blinding{};
  // The noclamp variants use the scalars exactly as given; clamping would change them and break
  // agreement with the peer. libsodium reports failure for a zero scalar, among others.
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), self.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinding.data(), self.password_scalar_.data(),
                                        side == Side::A ? M.data() : N.data()) != 0) {
    return fail("unusable pairing scalar");
  }
  self.message_[0] = static_cast<std::uint8_t>(side);
  crypto_core_ed25519_add(self.message_.data() + 1, own.data(), blinding.data());
  sodium_memzero(own.data(), own.size());
  return self;
}

Result<Bytes> Spake2::finish(ByteView peer_message) const {
  const auto other = side_ == Side::A ? Side::B : Side::A;
  if (peer_message.size() != MESSAGE_SIZE || peer_message[0] != static_cast<std::uint8_t>(other)) {
    return bad_message();
  }
  const ByteView peer = peer_message.subspan(1);
  const ByteView own = ByteView(message_).subspan(1);
  // Canonical, on the curve, in the prime-order subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return bad_message();
  // The side letter cannot catch this, since a peer can send our element back under the other
  // letter.
  if (std::equal(peer.begin(), peer.end(), own.begin())) return bad_message();

  Point unblinding{}, unblinded{}, shared{};
  // The constant is the opposite of the one used in start_with_scalar: side A subtracts the N term
  // that B added, and B subtracts the M term. With equal passwords only the peer's scalar times
  // the base point remains, so both sides reach the same product.
  if (crypto_scalarmult_ed25519_noclamp(unblinding.data(), password_scalar_.data(),
                                        side_ == Side::A ? N.data() : M.data()) != 0) {
    return bad_message();
  }
  crypto_core_ed25519_sub(unblinded.data(), peer.data(), unblinding.data());
  const int status =
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data());
  sodium_memzero(unblinded.data(), unblinded.size());
  if (status != 0) {
    sodium_memzero(shared.data(), shared.size());
    return bad_message();
  }
  // Ordered by side, not by who is hashing: on side B the peer's element goes first. Both ends
  // must hash identical bytes to get the same secret.
  const ByteView element_a = side_ == Side::A ? own : peer;
  const ByteView element_b = side_ == Side::A ? peer : own;
  Digest secret =
      sha256({password_hash_, identity_a_hash_, identity_b_hash_, element_a, element_b, shared});
  sodium_memzero(shared.data(), shared.size());
  Bytes out(secret.begin(), secret.end());
  sodium_memzero(secret.data(), secret.size());
  return out;
}

Spake2::Spake2(Spake2&& other) noexcept {
  *this = std::move(other);
}

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  // The source is wiped after the copy, so the secrets live in one object only; without this test,
  // self-assignment would erase them.
  if (this != &other) {
    side_ = other.side_;
    scalar_ = other.scalar_;
    password_scalar_ = other.password_scalar_;
    password_hash_ = other.password_hash_;
    identity_a_hash_ = other.identity_a_hash_;
    identity_b_hash_ = other.identity_b_hash_;
    message_ = other.message_;
    other.wipe();
  }
  return *this;
}

Spake2::~Spake2() {
  wipe();
}

// Clears the two scalars and the password hash. The message and the identity hashes are left as
// they are.
void Spake2::wipe() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(password_scalar_.data(), password_scalar_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

}  // namespace qm::secure
