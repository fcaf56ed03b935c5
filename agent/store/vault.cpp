/*
 * Seals and opens boxes through the `aead` functions and publishes one vault to the whole process.
 */
#include "agent/store/vault.hpp"

#include <sodium.h>

#include "protocol/aead.hpp"

namespace qm::store {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  return aead::random_bytes(out);
}

namespace vault {

// The header states these sizes on its own, so a mismatch with `aead` has to stop the build.
static_assert(aead::kKeySize == kKeySize && aead::kNonceSize == kNonceSize &&
              aead::kTagSize == kTagSize);

Vault::Vault(const Key& key) : key_(key) {}

Vault::~Vault() {
  sodium_memzero(key_.data(), key_.size());
}

Result<Bytes> Vault::seal(ByteView plain, std::string_view label) const {
  return aead::seal(key_, plain, as_bytes(label));
}

Result<Bytes> Vault::open_box(ByteView box, std::string_view label) const {
  return aead::open(key_, box, as_bytes(label));
}

}  // namespace vault

bool VaultSlot::install(const Vault& vault) {
  std::lock_guard lock(install_);
  if (owned_) return false;
  owned_ = std::make_unique<const Vault>(vault);
  // Stored last: a reader that gets the pointer from `get` also sees the finished vault. `owned_`
  // is never replaced, so the pointer stays valid as long as the slot.
  installed_.store(owned_.get(), std::memory_order_release);
  return true;
}

}  // namespace qm::store
