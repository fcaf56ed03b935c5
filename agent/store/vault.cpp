#include "agent/store/vault.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qm::store {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("system RNG failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace vault {

static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTagSize);

Vault::Vault(const Key& key) : key_(key) {
  // Picks the fastest implementations for this processor; safe to call again and again.
  [[maybe_unused]] static const int initialised = sodium_init();
}

Vault::~Vault() {
  sodium_memzero(key_.data(), key_.size());
}

Result<Bytes> Vault::seal(ByteView plain, std::string_view label) const {
  Bytes box(kNonceSize + plain.size() + kTagSize);
  QM_TRY(random_bytes(std::span(box.data(), kNonceSize)));
  unsigned long long written = 0;
  const auto* ad = reinterpret_cast<const unsigned char*>(label.data());
  if (crypto_aead_chacha20poly1305_ietf_encrypt(box.data() + kNonceSize, &written, plain.data(),
                                                plain.size(), ad, label.size(), nullptr, box.data(),
                                                key_.data()) != 0 ||
      written != plain.size() + kTagSize) {
    return fail("couldn't encrypt");
  }
  return box;
}

Result<Bytes> Vault::open_box(ByteView box, std::string_view label) const {
  if (box.size() < kNonceSize) return fail("too short");
  ByteView sealed = box.subspan(kNonceSize);
  if (sealed.size() < kTagSize) return fail("wrong key");
  Bytes plain(sealed.size() - kTagSize);
  unsigned long long written = 0;
  const auto* ad = reinterpret_cast<const unsigned char*>(label.data());
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
                                                sealed.size(), ad, label.size(), box.data(),
                                                key_.data()) != 0) {
    return fail("wrong key");
  }
  plain.resize(written);
  return plain;
}

}  // namespace vault

bool VaultSlot::install(const Vault& vault) {
  std::lock_guard lock(install_);
  if (owned_) return false;
  owned_ = std::make_unique<const Vault>(vault);
  installed_.store(owned_.get(), std::memory_order_release);
  return true;
}

}  // namespace qm::store
