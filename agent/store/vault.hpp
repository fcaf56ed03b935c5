#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::store {

// Fills `out` from the operating system's entropy source; "system RNG failed: {}" otherwise.
Result<void> random_bytes(std::span<std::uint8_t> out);

namespace vault {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;

// ChaCha20-Poly1305 (RFC 8439) under one vault key. A box is the nonce, the ciphertext and the
// tag; the label is the associated data, so a box opens only under the label it was sealed
// with.
class Vault {
 public:
  explicit Vault(const Key& key);
  Vault(const Vault& other) : Vault(other.key_) {}
  Vault& operator=(const Vault&) = delete;
  ~Vault();

  // A fresh random nonce for every box.
  Result<Bytes> seal(ByteView plain, std::string_view label) const;
  // "too short" for a box without a whole nonce, "wrong key" when it doesn't authenticate.
  Result<Bytes> open_box(ByteView box, std::string_view label) const;

 private:
  Key key_;
};

}  // namespace vault

using vault::Vault;

// The process's vault: empty at first, installed at most once, never changed or cleared after;
// any thread may read it without a lock.
class VaultSlot {
 public:
  VaultSlot() = default;
  VaultSlot(const VaultSlot&) = delete;
  VaultSlot& operator=(const VaultSlot&) = delete;

  // The installed vault, or nullptr while there is none.
  const Vault* get() const { return installed_.load(std::memory_order_acquire); }
  // Installs the vault unless one is installed already (then that one stays). True when this
  // call installed it.
  bool install(const Vault& vault);

 private:
  std::mutex install_;
  std::unique_ptr<const Vault> owned_;
  std::atomic<const Vault*> installed_{nullptr};
};

// The process-wide vault that `store::protect` installs and every settings file uses.
inline VaultSlot VAULT;

}  // namespace qm::store
