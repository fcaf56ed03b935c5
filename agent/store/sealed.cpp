/*
 * Moves settings files between disk and memory, sealing them while the slot holds a vault. A
 * sealed file is the magic followed by the vault's box, bound to the file's name. The slot decides
 * which form is accepted on reading and which is written, and the record templates in the header
 * build on `load_text` and `save_private`.
 */
#include "agent/store/sealed.hpp"

#include <system_error>

#include "agent/store/files.hpp"
#include "platform/write_replace.hpp"

namespace qm::store {

bool is_sealed(ByteView content) {
  return content.size() >= kMagic.size() && as_text(content.first(kMagic.size())) == kMagic;
}

Error damaged(const std::filesystem::path& path, Error cause) {
  return Error(path.string() + " is damaged", std::move(cause));
}

Result<std::optional<std::string>> load_text(const std::filesystem::path& path,
                                             const VaultSlot& slot) {
  auto read = read_file(path);
  if (!read) return std::move(read).error().context("reading " + path.string());
  if (!*read) return std::optional<std::string>();
  const Bytes& content = **read;
  const Vault* vault = slot.get();

  if (is_sealed(content)) {
    if (vault == nullptr) return fail("these settings are locked");
    std::string locked = path.string() + " can't be unlocked";
    // The magic takes 9 bytes and the nonce 12, so a sealed file under 21 bytes stops here.
    if (content.size() < kShortestSealed) return Error(locked, fail("too short"));
    // The label comes from the path, so a sealed file moved to another file name no longer opens.
    auto opened = vault->open_box(ByteView(content).subspan(kMagic.size()), label(path));
    if (!opened) return Error(locked, std::move(opened).error());
    return std::optional<std::string>(std::string(as_text(*opened)));
  }
  if (vault != nullptr) return fail(path.string() + " was changed by something else");
  return std::optional<std::string>(std::string(as_text(content)));
}

Result<void> save_private(const std::filesystem::path& path, ByteView bytes,
                          const VaultSlot& slot) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, and there is nothing to create.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Error(parent.string(), Error(error.message()));
  }
  const Vault* vault = slot.get();
  if (vault == nullptr) return write_replace(path, bytes);

  // Sealing comes before writing, so a failed seal leaves the file on disk as it was.
  QM_TRY_ASSIGN(Bytes box, vault->seal(bytes, label(path)));
  Bytes sealed(kMagic.begin(), kMagic.end());
  sealed.insert(sealed.end(), box.begin(), box.end());
  return write_replace(path, sealed);
}

}  // namespace qm::store
