#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/store/vault.hpp"
#include "protocol/bytes.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/result.hpp"

namespace qm::store {

// The first bytes of every sealed file; the vault's box follows.
inline constexpr std::string_view kMagic = "solvarin1";
// The magic and a whole nonce: a sealed file shorter than this can't be opened at all.
inline constexpr std::size_t kShortestSealed = kMagic.size() + vault::kNonceSize;

// Whether the content is a sealed file (at least the magic, and it begins with it).
bool is_sealed(ByteView content);

// The JSON text of a settings file, opened with the vault when it is sealed; nullopt when the
// file doesn't exist. Refusals: "reading {}" (the system's error), "these settings are
// locked" (sealed, no vault), "{} can't be unlocked" ("too short", "wrong key"), "{} was
// changed by something else" (plain while the vault is set).
Result<std::optional<std::string>> load_text(const std::filesystem::path& path,
                                             const VaultSlot& slot = VAULT);

// Stores the bytes of one settings file, sealed under the label of the path when the vault is
// set and plain otherwise, creating the parent folders first.
Result<void> save_private(const std::filesystem::path& path, ByteView bytes,
                          const VaultSlot& slot = VAULT);

// "{} is damaged" around the JSON reader's error.
Error damaged(const std::filesystem::path& path, Error cause);

// Reads one settings record whole; nullopt when the file doesn't exist. `read` is the
// record's JSON reader, either `(json::Reader&) -> Result<T>` (the text must hold nothing
// after the record) or `(std::string_view) -> Result<T>` over the whole text.
template <class T, class Read>
Result<std::optional<T>> load_sealed(const std::filesystem::path& path, Read&& read,
                                     const VaultSlot& slot = VAULT) {
  QM_TRY_ASSIGN(std::optional<std::string> text, load_text(path, slot));
  if (!text) return std::optional<T>();
  if constexpr (std::is_invocable_v<Read&, json::Reader&>) {
    json::Reader reader(*text);
    Result<T> record = read(reader);
    if (!record) return damaged(path, std::move(record).error());
    if (auto end = reader.finish(); !end) return damaged(path, std::move(end).error());
    return std::optional<T>(std::move(record).value());
  } else {
    Result<T> record = read(std::string_view(*text));
    if (!record) return damaged(path, std::move(record).error());
    return std::optional<T>(std::move(record).value());
  }
}

// Writes one settings record whole as JSON with two-space indentation, through
// `save_private`. `write` is the record's writer, `(json::Writer&) -> void` or
// `(json::Writer&) -> Result<void>`.
template <class Write>
Result<void> save_sealed(const std::filesystem::path& path, Write&& write,
                         const VaultSlot& slot = VAULT) {
  std::string text;
  json::Writer writer(text, json::Writer::Style::Pretty);
  if constexpr (std::is_void_v<std::invoke_result_t<Write&, json::Writer&>>) {
    write(writer);
  } else {
    QM_TRY(write(writer));
  }
  return save_private(path, as_bytes(text), slot);
}

}  // namespace qm::store
