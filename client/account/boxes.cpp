/*
 * Seals and opens the encrypted texts that the account exchanges as hex strings. Sealing encrypts
 * JSON text with the label of its kind as associated data and writes the result as hex. Opening
 * goes back through open_box_bytes, which checks the hex and authenticates the box, and then hands
 * the plaintext to the reader for that kind. A box therefore opens only with the key and label it
 * was sealed with.
 */
#include "client/account/boxes.hpp"

#include <array>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/message_fields.hpp"
#include "protocol/pairing.hpp"

namespace qm::account {
namespace {

// The labels come from labels.txt, which the phone stand-in reads too.
constexpr std::string_view kVaultLabel = QM_VAULT_LABEL;
constexpr std::string_view kNameLabel = QM_NAME_LABEL;
constexpr std::string_view kSignInLabel = QM_SIGNIN_LABEL;
// Checks lengths only: a label of another size stops the build, while a changed label of the same
// size passes and leaves existing boxes unopenable.
static_assert(kVaultLabel.size() == 5 && kNameLabel.size() == 4 && kSignInLabel.size() == 4);

constexpr int kDepth = 64;

// The value of each byte as a hex digit, 16 for any other byte.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(16);
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table['a' + c] = static_cast<std::uint8_t>(10 + c);
    table['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return table;
}();

Result<std::string> seal_text(const Cipher& cipher, BoxKind kind, std::string_view plain) {
  QM_TRY_ASSIGN(Bytes box, aead::seal(cipher.key, as_bytes(plain), as_bytes(label(kind))));
  return to_hex(box);
}

}  // namespace

std::string to_hex(ByteView bytes) {
  return pairing::hex_encode(bytes);
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // char may be signed, so without the cast a byte above 127 could become a negative index.
    const std::uint8_t high = kHexDigits[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexDigits[static_cast<unsigned char>(text[2 * i + 1])];
    // Valid digits fit in four bits, so their OR stays within 15, while the marker 16 always
    // pushes it higher. "7f" gives 7 | 15 = 15 and becomes byte 127; "7g" gives 7 | 16 = 23 and is
    // refused.
    if ((high | low) > 15) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string_view label(BoxKind kind) {
  switch (kind) {
    case BoxKind::Vault:
      return kVaultLabel;
    case BoxKind::Name:
      return kNameLabel;
    case BoxKind::SignIn:
      return kSignInLabel;
  }
  // Reached only by a value outside the enum, since the switch covers all three kinds.
  return kVaultLabel;
}

Cipher cipher(const Key& key) {
  return Cipher{key};
}

Result<std::string> seal_box(const Cipher& cipher, BoxKind kind, std::string_view text) {
  std::string plain;
  json::Writer writer(plain);
  // The quotes and escapes are part of the sealed plaintext; open_name expects them when it reads
  // the name back.
  writer.string(text);
  return seal_text(cipher, kind, plain);
}

Result<std::string> open_box_bytes(const Cipher& cipher, BoxKind kind, std::string_view box) {
  std::optional<Bytes> bytes = from_hex(box);
  if (!bytes || bytes->size() < aead::kNonceSize + 1) return fail("damaged");
  auto opened = aead::open(cipher.key, *bytes, as_bytes(label(kind)));
  // A different key, a different label and altered bytes all end in this one error, so callers
  // can't tell them apart.
  if (!opened) return fail("wrong key");
  return std::string(as_text(*opened));
}

Result<std::string> open_name(const Cipher& cipher, std::string_view box) {
  QM_TRY_ASSIGN(std::string plain, open_box_bytes(cipher, BoxKind::Name, box));
  std::string name;
  QM_TRY(fields::read_whole(plain, kDepth, [&](json::Reader& r) { return fields::read(r, name); }));
  return name;
}

Result<Session> open_sign_in(const Cipher& cipher, std::string_view box) {
  QM_TRY_ASSIGN(std::string plain, open_box_bytes(cipher, BoxKind::SignIn, box));
  return session_from_text(plain);
}

Result<Items> open_vault(const Cipher& cipher, std::string_view box) {
  QM_TRY_ASSIGN(std::string plain, open_box_bytes(cipher, BoxKind::Vault, box));
  return read_vault(plain);
}

Result<std::string> seal_items(const Cipher& cipher, const Items& items) {
  return seal_text(cipher, BoxKind::Vault, vault_plaintext(items));
}

Result<Value> seal_vault(const Cipher& cipher, const Items& items, std::uint64_t version) {
  QM_TRY_ASSIGN(std::string box, seal_items(cipher, items));
  Value::Object put;
  put.emplace("box", Value(std::move(box)));
  put.emplace("version", Value(version));
  return Value::with("put", Value(std::move(put)));
}

Device open_device_name(const Cipher& cipher, std::string_view own_id, Device device) {
  auto name = open_name(cipher, device.name);
  // The name is a hex box on entry and plain text on return, so this runs once per device as read;
  // a second call would try to open the plain name as a box.
  device.name = name ? std::move(*name) : std::string("Unknown device");
  // Overwrites whatever `you` value the device record carried.
  device.you = device.id == own_id;
  return device;
}

}  // namespace qm::account
