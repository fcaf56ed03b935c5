#include "protocol/base64.hpp"

#include <sodium.h>

namespace qm::base64 {

std::string encode(ByteView bytes) {
  // The encoded length, with room for the terminating zero that libsodium writes.
  const std::size_t length =
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(length - 1);
  return out;
}

Result<Bytes> decode(std::string_view text) {
  if (text.empty()) return Bytes();
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  // libsodium maps some bytes above 0x7f onto alphabet values, so the alphabet is checked
  // here first.
  for (char c : text) {
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!alphabet) return fail("invalid base64 text");
  }
  Bytes out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64 text");
  }
  out.resize(length);
  return out;
}

}  // namespace qm::base64
