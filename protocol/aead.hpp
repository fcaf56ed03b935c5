#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::aead {

// ChaCha20-Poly1305 in its IETF form (RFC 8439): the sealed files and the account's boxes.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;

// Fills `out` from the kernel's entropy source (getrandom); "system RNG failed: {}" otherwise.
Result<void> random_bytes(std::span<std::uint8_t> out);

// The nonce (fresh random bytes), the ciphertext and the tag, with `associated` bound to them.
// "encryption failed" should the library refuse.
Result<Bytes> seal(const Key& key, ByteView plain, ByteView associated);
// The plaintext of a box sealed by `seal`: "too short" without a whole nonce, "wrong key" when
// no tag fits or it doesn't authenticate under this key and associated data.
Result<Bytes> open(const Key& key, ByteView box, ByteView associated);

}  // namespace qm::aead
