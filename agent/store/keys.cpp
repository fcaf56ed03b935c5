#include "agent/store/keys.hpp"

#include <algorithm>

#include <sodium.h>

namespace qm::store {

Result<std::optional<Vault>> vault_key(keystore::KeyStore& keys) {
  auto item = keys.read(kKeyService, kKeyAccount);
  if (!item) return Error("your Keychain didn't give Quillmere its key", std::move(item).error());
  if (!*item) return std::optional<Vault>();
  Bytes& bytes = **item;
  if (bytes.size() != vault::kKeySize) {
    sodium_memzero(bytes.data(), bytes.size());
    return fail("the key in your Keychain is damaged");
  }
  vault::Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  sodium_memzero(bytes.data(), bytes.size());
  std::optional<Vault> vault(std::in_place, key);
  sodium_memzero(key.data(), key.size());
  return vault;
}

Result<void> store_key(keystore::KeyStore& keys, ByteView key) {
  auto stored = keys.store(kKeyService, kKeyAccount, key);
  if (!stored) return Error("saving a key in your Keychain", std::move(stored).error());
  return {};
}

Result<bool> carry_over_key(keystore::KeyStore& keys) {
  auto item = keys.read(kFormerKeyService, kKeyAccount);
  if (!item || !*item) return false;
  Bytes& bytes = **item;
  // A key of this program's own seals files of its own: put another in its place and none of
  // them would open again. The same key is there when an earlier carrying over stopped half
  // way, and then the copying goes on.
  auto current = keys.read(kKeyService, kKeyAccount);
  if (!current) {
    sodium_memzero(bytes.data(), bytes.size());
    return Error("your Keychain didn't give Quillmere its key", std::move(current).error());
  }
  if (*current) {
    const bool same = **current == bytes;
    sodium_memzero((*current)->data(), (*current)->size());
    sodium_memzero(bytes.data(), bytes.size());
    return same;
  }
  auto stored = store_key(keys, bytes);
  sodium_memzero(bytes.data(), bytes.size());
  QM_TRY(stored);
  return true;
}

}  // namespace qm::store
