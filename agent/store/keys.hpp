#pragma once

#include <optional>
#include <string_view>

#include "agent/store/vault.hpp"
#include "platform/keystore/keystore.hpp"

namespace qm::store {

// Where the vault key is kept in the user's key store, and where the program's former name
// kept it.
inline constexpr std::string_view kKeyService = "Quillmere";
inline constexpr std::string_view kFormerKeyService = "Solvarin";
inline constexpr std::string_view kKeyAccount = "Saved computers";

// The vault made from the key in the key store, or nullopt when the store holds no key.
// Errors: "your Keychain didn't give Quillmere its key: {}" when the store can't be asked,
// "the key in your Keychain is damaged" when the item is not 32 bytes.
Result<std::optional<Vault>> vault_key(keystore::KeyStore& keys);

// Stores a key held under the former service under the current one, whatever its length.
// True when there was one; any failure to read the former item counts as none. A different
// key already under the current service is kept (false), since files sealed under it would
// no longer open; the same key there counts as carried. A failed store is "saving a key in
// your Keychain" with the store's reason.
Result<bool> carry_over_key(keystore::KeyStore& keys);

// Stores a new key under the current service; "saving a key in your Keychain" on failure.
Result<void> store_key(keystore::KeyStore& keys, ByteView key);

}  // namespace qm::store
