#include "agent/store/protect.hpp"

#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "agent/store/files.hpp"
#include "agent/store/keys.hpp"
#include "agent/store/sealed.hpp"
#include "platform/write_replace.hpp"

namespace qm::store {
namespace {

Result<void> make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Error(folder.string(), Error(error.message()));
  return {};
}

Result<Bytes> read_whole(const std::filesystem::path& path) {
  auto read = read_file(path);
  if (!read) return std::move(read).error().context(path.string());
  // Gone between the listing and now: it is nothing to protect, but the system's word for it.
  if (!*read) return Error::from_errno(path.string(), ENOENT);
  return std::move(**read);
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("moving " + from.string() + " to " + to.string(), os_error(errno));
  }
  return {};
}

// The first `<stem>.unreadable<N>` that nothing occupies.
std::filesystem::path free_unreadable_name(const std::filesystem::path& path) {
  for (unsigned long n = 0;; ++n) {
    std::filesystem::path candidate = with_extension(path, "unreadable" + std::to_string(n));
    if (!can_look_up(candidate)) return candidate;
  }
}

Result<void> write_sealed_copy(const Vault& vault, const std::filesystem::path& json,
                               ByteView plain) {
  QM_TRY_ASSIGN(Bytes box, vault.seal(plain, label(json)));
  Bytes sealed(kMagic.begin(), kMagic.end());
  sealed.insert(sealed.end(), box.begin(), box.end());
  return write_replace(with_extension(json, "sealed"), sealed);
}

// Moves each sealed copy that opens with the vault over its `.json` file; removes the rest.
Result<void> settle_sealed_copies(const std::filesystem::path& folder, const Vault& vault) {
  for (const std::filesystem::path& copy : files_with_extension(folder, "sealed")) {
    QM_TRY_ASSIGN(Bytes content, read_whole(copy));
    std::filesystem::path json = with_extension(copy, "json");
    bool opens = is_sealed(content) && content.size() >= kShortestSealed &&
                 vault.open_box(ByteView(content).subspan(kMagic.size()), label(json));
    if (opens) {
      QM_TRY(rename_file(copy, json));
    } else if (::unlink(copy.c_str()) != 0) {
      return Error("removing " + copy.string(), os_error(errno));
    }
  }
  return {};
}

}  // namespace

Result<bool> protect(const std::filesystem::path& folder, keystore::KeyStore& keys,
                     VaultSlot& slot) {
  QM_TRY(make_folder(folder));
  QM_TRY_ASSIGN(std::optional<Vault> found, vault_key(keys));
  bool renewed = false;

  if (!found) {
    vault::Key key;
    QM_TRY(random_bytes(key));
    Vault fresh(key);
    for (const std::filesystem::path& json : files_with_extension(folder, "json")) {
      QM_TRY_ASSIGN(Bytes content, read_whole(json));
      if (is_sealed(content)) {
        // Sealed under a key that is gone: kept where nothing reads it again.
        QM_TRY(rename_file(json, free_unreadable_name(json)));
        renewed = true;
      } else {
        // The plain file stays until its sealed copy can be opened with a stored key.
        QM_TRY(write_sealed_copy(fresh, json, content));
      }
    }
    Result<void> stored = store_key(keys, key);
    sodium_memzero(key.data(), key.size());
    QM_TRY(stored);
    found.emplace(fresh);
  }

  QM_TRY(settle_sealed_copies(folder, *found));
  slot.install(*found);
  return renewed;
}

Result<bool> bring_over(const std::filesystem::path& old_folder,
                        const std::filesystem::path& folder, keystore::KeyStore& keys) {
  if (can_look_up(folder / ".brought-over")) return false;
  if (!can_look_up(old_folder / "machines.json")) return false;
  QM_TRY(make_folder(folder));
  QM_TRY_ASSIGN(bool carried, carry_over_key(keys));
  if (!carried) return false;

  for (std::string_view extension : {"json", "sealed"}) {
    for (const std::filesystem::path& from : files_with_extension(old_folder, extension)) {
      QM_TRY_ASSIGN(Bytes content, read_whole(from));
      // Written like every settings file: owner-only and flushed, whatever the old mode was.
      QM_TRY(write_replace(folder / from.filename(), content));
    }
  }
  QM_TRY(write_replace(folder / ".brought-over", ByteView()));
  return true;
}

}  // namespace qm::store
