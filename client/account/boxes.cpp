#include "client/account/boxes.hpp"

#include "client/relay/relay.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/message_fields.hpp"

namespace qm::account {
namespace {

// The labels come from labels.txt, which the phone stand-in reads too.
constexpr std::string_view kVaultLabel = QM_VAULT_LABEL;
constexpr std::string_view kNameLabel = QM_NAME_LABEL;
constexpr std::string_view kSignInLabel = QM_SIGNIN_LABEL;
static_assert(kVaultLabel.size() == 5 && kNameLabel.size() == 4 && kSignInLabel.size() == 4);

constexpr int kDepth = 64;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> seal_text(const Cipher& cipher, BoxKind kind, std::string_view plain) {
  QM_TRY_ASSIGN(Bytes box, aead::seal(cipher.key, as_bytes(plain), as_bytes(label(kind))));
  return to_hex(box);
}

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  relay::append_hex(out, bytes);
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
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
  return kVaultLabel;
}

Cipher cipher(const Key& key) {
  return Cipher{key};
}

Result<std::string> seal_box(const Cipher& cipher, BoxKind kind, std::string_view text) {
  std::string plain;
  json::Writer writer(plain);
  writer.string(text);
  return seal_text(cipher, kind, plain);
}

Result<std::string> open_box_bytes(const Cipher& cipher, BoxKind kind, std::string_view box) {
  std::optional<Bytes> bytes = from_hex(box);
  if (!bytes || bytes->size() < aead::kNonceSize + 1) return fail("damaged");
  auto opened = aead::open(cipher.key, *bytes, as_bytes(label(kind)));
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
  device.name = name ? std::move(*name) : std::string("Unknown device");
  device.you = device.id == own_id;
  return device;
}

}  // namespace qm::account
