/*
 * Seals and opens byte strings with libsodium. `seal` draws a nonce with `random_bytes` and puts
 * it at the front of the box, where `open` finds it again, so a caller keeps only the key and the
 * associated data. Both make sure that libsodium is set up before they call it.
 */
#include "protocol/aead.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/sodium.hpp"

namespace qm::aead {

// The buffers below are sized by our constants while libsodium reads and writes by its own, so a
// difference must stop the build.
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTagSize);

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may give fewer bytes than asked for, or be interrupted by a signal, so the loop
    // goes on from `done`.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("system RNG failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> seal(const Key& key, ByteView plain, ByteView associated) {
  ensure_sodium();
  // Five bytes of plaintext make a box of 12 + 5 + 16 = 33 bytes.
  Bytes box(kNonceSize + plain.size() + kTagSize);
  QM_TRY(random_bytes(std::span(box.data(), kNonceSize)));
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(box.data() + kNonceSize, &written, plain.data(),
                                                plain.size(), associated.data(), associated.size(),
                                                nullptr, box.data(), key.data()) != 0 ||
      written != plain.size() + kTagSize) {
    return fail("encryption failed");
  }
  return box;
}

Result<Bytes> open(const Key& key, ByteView box, ByteView associated) {
  ensure_sodium();
  if (box.size() < kNonceSize) return fail("too short");
  const ByteView sealed = box.subspan(kNonceSize);
  // Keeps the subtraction below from wrapping: a 20-byte box leaves 8 sealed bytes, less than a
  // tag. A box of exactly 28 bytes goes on and stands for an empty plaintext.
  if (sealed.size() < kTagSize) return fail("wrong key");
  Bytes plain(sealed.size() - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
                                                sealed.size(), associated.data(), associated.size(),
                                                box.data(), key.data()) != 0) {
    return fail("wrong key");
  }
  plain.resize(written);
  return plain;
}

}  // namespace qm::aead
