#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/account/records.hpp"
#include "client/account/value.hpp"
#include "protocol/aead.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::account {

// Two lower-case hex digits per byte.
std::string to_hex(ByteView bytes);
// Pairs of hex digits (either case) back to bytes; nothing for an odd length, a byte outside
// ASCII or a pair that is not hex.
std::optional<Bytes> from_hex(std::string_view text);

// The three kinds of sealed box, each bound to its own label.
enum class BoxKind { Vault, Name, SignIn };
std::string_view label(BoxKind kind);

// The ChaCha20-Poly1305 key of both directions.
struct Cipher {
  aead::Key key{};
};
Cipher cipher(const Key& key);

// Seals `text` written as a JSON string: the box as hex text. "system RNG failed: {}",
// "encryption failed".
Result<std::string> seal_box(const Cipher& cipher, BoxKind kind, std::string_view text);
// The plaintext bytes of a box: "damaged" (not even-length ASCII hex, or under 13 bytes),
// "wrong key" (no room for a tag, or it does not authenticate under this key and label).
Result<std::string> open_box_bytes(const Cipher& cipher, BoxKind kind, std::string_view box);
// A name box's text (a JSON string).
Result<std::string> open_name(const Cipher& cipher, std::string_view box);
// A sign-in box's session.
Result<Session> open_sign_in(const Cipher& cipher, std::string_view box);
// A vault box's map.
Result<Items> open_vault(const Cipher& cipher, std::string_view box);
// Seals a map as a vault box.
Result<std::string> seal_items(const Cipher& cipher, const Items& items);
// The put message of a map: {"put":{"box":…,"version":…}}.
Result<Value> seal_vault(const Cipher& cipher, const Items& items, std::uint64_t version);

// A device record with its name box opened ("Unknown device" when it doesn't open) and `you`
// set when its id is `own_id`.
Device open_device_name(const Cipher& cipher, std::string_view own_id, Device device);

}  // namespace qm::account
