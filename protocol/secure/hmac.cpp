/*
 * Wraps libsodium's SHA-256 and HMAC so they take a list of pieces, and builds HKDF on top of the
 * HMAC. Pieces are joined without separators, so callers must make sure that different inputs
 * cannot join into the same bytes.
 */
#include "protocol/secure/hmac.hpp"

#include <sodium.h>

#include <algorithm>

#include "protocol/result.hpp"

namespace qm::secure {

Digest sha256(std::initializer_list<ByteView> pieces) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (ByteView piece : pieces) {
    if (!piece.empty()) crypto_hash_sha256_update(&state, piece.data(), piece.size());
  }
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> pieces) {
  // libsodium's HMAC takes keys of any length (hashing the long ones), as RFC 2104 does.
  crypto_auth_hmacsha256_state state;
  // Gives libsodium a valid pointer when the key is empty; its length of zero means the byte is
  // not read.
  static const std::uint8_t no_key = 0;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &no_key : key.data(), key.size());
  for (ByteView piece : pieces) {
    if (!piece.empty()) crypto_auth_hmacsha256_update(&state, piece.data(), piece.size());
  }
  Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

void hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out) {
  // The block counter is a single byte, so the limit is 255 blocks of 32, or 8160 bytes.
  QM_ASSERT(out.size() <= 255 * 32);
  Digest prk = hmac_sha256(salt, {input_key});
  Digest block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    // Views the block about to be replaced, which works because hmac_sha256 returns a finished
    // digest before the assignment overwrites it.
    const ByteView previous = counter == 1 ? ByteView{} : ByteView(block);
    block = hmac_sha256(prk, {previous, info, ByteView(&counter, 1)});
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
}

}  // namespace qm::secure
