#pragma once

#include <filesystem>

#include "agent/store/vault.hpp"
#include "platform/keystore/keystore.hpp"

namespace qm::store {

// Makes sure a vault key exists and installs its vault in `slot` for the rest of the process.
// When the key store has no key it makes one, sets aside every sealed `.json` file (whose key
// is gone) as `<stem>.unreadable<N>`, writes a sealed `<stem>.sealed` copy of every plain one,
// and only then stores the key. Sealed copies that open with the vault then replace their
// `.json` files; those that don't are removed. True when a file had to be set aside.
// Stops at the first error; what was done before stays done.
Result<bool> protect(const std::filesystem::path& folder, keystore::KeyStore& keys,
                     VaultSlot& slot = VAULT);

// Copies the former settings folder's `.json` and `.sealed` files into `folder` once: only
// while `folder` has no `.brought-over` marker, the former folder holds `machines.json` and
// the key store holds a key under the former service (which is then stored under the current
// one, unless a different key of this program's own is there: then nothing is copied).
// Writes the marker after copying. True when the settings were copied.
Result<bool> bring_over(const std::filesystem::path& old_folder,
                        const std::filesystem::path& folder, keystore::KeyStore& keys);

}  // namespace qm::store
