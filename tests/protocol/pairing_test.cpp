/*
 * Checks the codes people type to pair, the random ids and credentials, and the key arithmetic
 * behind the two-digit number. Typed codes go through normalize_code, and is_visit tells the two
 * kinds apart by their first letter, a rule the generators have to keep. The expected hashes are
 * computed here directly with libsodium, so they do not depend on the functions under test.
 */
#include "protocol/pairing.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include <sodium.h>

namespace qm::pairing {
namespace {

// Case, hyphens and white space do not matter, wherever they stand. That includes white space
// outside ASCII, such as the no-break space, the em space and the ideographic space.
TEST(NormalizeCode, AcceptsTheShownCodeHoweverItIsTyped) {
  const char* typed[] = {
      "K7PM-3XQD", "k7pm-3xqd",      "K7PM 3XQD",      "\nK7PM-3XQD\t",         "K7PM--3XQD",
      "K7PM3XQD",  "K7PM\u00A03XQD", " k7Pm 3xQd\r\n", "K7\u2003PM-3X\u3000QD",
  };
  for (const char* text : typed) {
    auto code = normalize_code(text);
    ASSERT_TRUE(code) << text;
    EXPECT_EQ(*code, "K7PM3XQD") << text;
  }
}

TEST(NormalizeCode, RefusesAnythingElseWithOneMessage) {
  const char* typed[] = {
      "K7PM-3XQ",
      "K7PM-3XQDA",
      "K7PM-3XQO",
      "K7PM-3XQI",
      "K7PM-3XQ0",
      "K7PM-3XQ1",
      "K7PM-3XQ\u00C9",
      "K7PM_3XQD",
      "",
      "--------",
      "K7PM-3XQ\xff",
      // A non-ASCII letter whose upper-case form would be in the alphabet stays unfolded.
      "K7PM-3XQ\u00e4",
  };
  for (const char* text : typed) {
    auto code = normalize_code(text);
    ASSERT_FALSE(code) << text;
    EXPECT_EQ(code.error().text(), "The code has 8 letters and numbers, like K7PM-3XQD");
  }
}

// Only the first character counts and the rest is not checked, so a lone `G` is a visit. Unlike in
// normalize_code, a leading hyphen is not skipped.
TEST(IsVisit, LooksAtTheFirstCharacterAfterWhiteSpace) {
  EXPECT_TRUE(is_visit("GABC-DEFH"));
  EXPECT_TRUE(is_visit("  gabc-defh"));
  EXPECT_TRUE(is_visit("\u00A0\tG"));
  EXPECT_FALSE(is_visit(""));
  EXPECT_FALSE(is_visit(" \n "));
  EXPECT_FALSE(is_visit("-GABC-DEFH"));
  EXPECT_FALSE(is_visit("K7PM-3XQD"));
}

void expect_code_shape(const std::string& code) {
  // A failed ASSERT leaves only this helper, not the calling test, but it does keep the indexing
  // below within the string. Nine characters are two groups of four and the hyphen.
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(code[4], '-') << code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    EXPECT_NE(CODE_ALPHABET.find(code[i]), std::string_view::npos) << code;
  }
}

TEST(GenerateCode, PairingCodesNeverStartWithGAndVisitCodesAlwaysDo) {
  std::array<bool, 32> seen_first{};
  for (int i = 0; i < 2000; ++i) {
    auto code = generate_code();
    ASSERT_TRUE(code);
    expect_code_shape(*code);
    EXPECT_NE((*code)[0], 'G');
    EXPECT_FALSE(is_visit(*code));
    // Marks the letter by its position in the alphabet, so the loop at the end can compare the two
    // side by side.
    seen_first[CODE_ALPHABET.find((*code)[0])] = true;

    auto visit = generate_visit_code();
    ASSERT_TRUE(visit);
    expect_code_shape(*visit);
    EXPECT_TRUE(is_visit(*visit));
    EXPECT_TRUE(normalize_code(*visit));
  }
  // Every letter but G turns up first over this many draws.
  for (std::size_t i = 0; i < CODE_ALPHABET.size(); ++i) {
    EXPECT_EQ(seen_first[i], CODE_ALPHABET[i] != 'G') << CODE_ALPHABET[i];
  }
}

TEST(RandomId, IsThirtyTwoLowerCaseHexDigits) {
  for (int i = 0; i < 200; ++i) {
    auto id = random_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
  // Each byte gives two digits and keeps its leading zero: 0x0f becomes `0f`.
  EXPECT_EQ(hex_encode(std::array<std::uint8_t, 3>{0x00, 0x0f, 0xa0}), "000fa0");
}

TEST(NewCredential, HasARandomIdAndAFreshKey) {
  auto first = new_credential();
  auto second = new_credential();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id.size(), 32u);
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->key, second->key);
  EXPECT_NE(first->key, Key{});
}

// The label and the bytes after it in one buffer, sized once: the expected hashes are taken
// in one call, independently of the streaming hash the code uses.
Bytes joined(std::string_view label, ByteView tail) {
  Bytes out(label.size() + tail.size());
  std::memcpy(out.data(), label.data(), label.size());
  std::memcpy(out.data() + label.size(), tail.data(), tail.size());
  return out;
}

TEST(KeyArithmetic, ExchangeKeyAndNumberHashTheLabelsInFront) {
  Bytes secret(32, 0x11);
  // The input is built before the secret is moved into exchange_key, because its content cannot be
  // relied on after that.
  const Bytes input = joined(PAIRING_LABEL, secret);
  Key expected{};
  crypto_hash_sha256(expected.data(), input.data(), input.size());

  const Key key = exchange_key(std::move(secret));
  EXPECT_EQ(key, expected);

  const Bytes number_input = joined(NUMBER_LABEL, key);
  // 51 bytes are the 32 of the key and a label of 19, with no terminator or separator between
  // them.
  ASSERT_EQ(number_input.size(), 51u);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), number_input.data(), number_input.size());
  // The first four digest bytes are read as a big-endian number, and its last two decimal digits
  // are kept. A head of 300 would give `00`.
  const std::uint32_t head =
      (std::uint32_t{digest[0]} << 24) | (digest[1] << 16) | (digest[2] << 8) | digest[3];
  char want[3];
  std::snprintf(want, sizeof want, "%02u", head % 100);
  EXPECT_EQ(number(key), want);
}

TEST(KeyArithmetic, NumberIsAlwaysTwoDigits) {
  bool saw_leading_zero = false;
  Key key{};
  for (int i = 0; i < 500; ++i) {
    // The counter is spread over two bytes so that all 500 keys differ: 256 gives 0 in the first
    // and 1 in the second.
    key[0] = static_cast<std::uint8_t>(i), key[1] = static_cast<std::uint8_t>(i >> 8);
    const std::string n = number(key);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(n[0])) &&
                std::isdigit(static_cast<unsigned char>(n[1])));
    // At least one number below ten must turn up, or the padding to two digits would go untested.
    saw_leading_zero |= n[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

}  // namespace
}  // namespace qm::pairing
