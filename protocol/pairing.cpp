/*
 * Makes and checks the short codes used for pairing, and derives ids and keys from random bytes or
 * a shared secret. Generated codes draw on fill_random through code_letters, while typed codes
 * pass a UTF-8 scan that drops separators and then a check against the alphabet. Once a secret is
 * agreed, exchange_key hashes it into a key, and number hashes that key into two digits. Nothing
 * here keeps state between calls, and a failure of the entropy source travels up as an Error.
 */
#include "protocol/pairing.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>

namespace qm::pairing {
namespace {

// One character of UTF-8 text: its code point (or -1 for a byte that starts no valid
// character) and its length in bytes.
struct Character {
  long point;
  std::size_t length;
};

// Needs `at` below text.size(). A malformed sequence yields length 1, so the caller steps over one
// byte and tries again at the next. The bytes E2 80 83 build up 0x02, 0x80 and then 0x2003, a
// white space character of length 3.
Character next_character(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  long point = 0;
  long smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, smallest = 0x10000;
  } else {
    return {-1, 1};
  }
  if (at + length > text.size()) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {-1, 1};
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 AD would otherwise
  // decode to 0x2D and pass for a dash.
  if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return {-1, 1};
  }
  return {point, length};
}

// A point of -1 matches nothing here, so malformed bytes survive the stripping and normalize_code
// then refuses them.
bool is_white_space(long c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char to_upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Drops white space and dashes, keeping every other byte as it was.
std::string strip_code_separators(std::string_view typed) {
  std::string out;
  for (std::size_t at = 0; at < typed.size();) {
    const Character c = next_character(typed, at);
    if (!is_white_space(c.point) && c.point != '-') out.append(typed.substr(at, c.length));
    at += c.length;
  }
  return out;
}

// Each random byte's low five bits pick a letter, so every letter is equally likely.
Result<std::string> code_letters(std::size_t count) {
  std::array<std::uint8_t, 8> random{};
  QM_ASSERT(count <= random.size());
  QM_TRY(fill_random(std::span(random).first(count)));
  std::string out;
  // The mask gives 0 to 31, which fits the 32-letter alphabet exactly: byte 71 gives index 7, the
  // letter H.
  for (std::size_t i = 0; i < count; ++i) out += CODE_ALPHABET[random[i] & 31];
  sodium_memzero(random.data(), random.size());
  return out;
}

}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `done` until the span is full.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because a later call may change errno.
      const int error = errno;
      sodium_memzero(out.data(), out.size());
      return Error::from_errno("reading the entropy source", error);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> generate_code() {
  for (;;) {
    QM_TRY_ASSIGN(std::string letters, code_letters(8));
    // A leading G marks a visit code, so such a draw is thrown away whole and the letters are
    // drawn again.
    if (is_visit(letters)) continue;
    letters.insert(4, 1, '-');
    return letters;
  }
}

Result<std::string> generate_visit_code() {
  QM_TRY_ASSIGN(std::string code, generate_code());
  // Overwriting the first letter leaves seven random ones, 35 bits in all.
  code[0] = 'G';
  return code;
}

Result<std::string> normalize_code(std::string_view typed) {
  std::string code = strip_code_separators(typed);
  for (char& c : code) c = to_upper_ascii(c);
  // The size counts bytes, so a multi-byte character counts more than once; the alphabet check
  // below would refuse it in any case.
  if (code.size() != 8) return fail(std::string(CODE_SHAPE_ERROR));
  for (char c : code) {
    if (CODE_ALPHABET.find(c) == std::string_view::npos) return fail(std::string(CODE_SHAPE_ERROR));
  }
  return code;
}

bool is_visit(std::string_view code) {
  for (std::size_t at = 0; at < code.size();) {
    const Character c = next_character(code, at);
    if (!is_white_space(c.point)) return to_upper_ascii(code[at]) == 'G';
    at += c.length;
  }
  return false;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

Result<std::string> random_id() {
  std::array<std::uint8_t, 16> bytes{};
  QM_TRY(fill_random(bytes));
  return hex_encode(bytes);
}

Result<Credential> new_credential() {
  Credential credential;
  QM_TRY_ASSIGN(credential.id, random_id());
  QM_TRY(fill_random(credential.key));
  return credential;
}

Identities identities() {
  return {as_bytes(VIEWER_IDENTITY), as_bytes(AGENT_IDENTITY)};
}

// The label goes in ahead of the secret, which keeps this hash apart from the one in number(). The
// caller's buffer is wiped and left empty, so the secret cannot be used again afterwards.
Key exchange_key(Bytes&& secret) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const ByteView label = as_bytes(PAIRING_LABEL);
  crypto_hash_sha256_update(&state, label.data(), label.size());
  crypto_hash_sha256_update(&state, secret.data(), secret.size());
  Key key{};
  crypto_hash_sha256_final(&state, key.data());
  sodium_memzero(&state, sizeof state);
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
  return key;
}

std::string number(const Key& exchange_key) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const ByteView label = as_bytes(NUMBER_LABEL);
  crypto_hash_sha256_update(&state, label.data(), label.size());
  crypto_hash_sha256_update(&state, exchange_key.data(), exchange_key.size());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // A digest starting 00 00 01 02 gives 258, hence 58. Dividing and taking the remainder keeps a
  // leading zero, so 7 becomes "07".
  const unsigned value = head % 100;
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

}  // namespace qm::pairing
