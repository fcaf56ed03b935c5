/*
 * Checks the account's stored and sent forms within this client: hex, sealed boxes, the JSON of a
 * list and of a session, and the cipher below them. Boxes are opened with the wrong length, key or
 * kind to pin down which error comes back. The JSON is compared as exact text when written, and
 * read back with missing, doubled and unknown fields to show how strict the readers are. A
 * published example ties the cipher to the standard, so that sealing and opening cannot merely
 * agree with each other.
 */
#include <gtest/gtest.h>

#include "client/account/boxes.hpp"
#include "protocol/json/reader.hpp"

namespace qm::account {
namespace {

// The plaintext test relies on key_of(1) being the numbers 1 to 32. Even key_of(200) ends at 231,
// so no byte wraps.
Key key_of(std::uint8_t first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

Entry sample_entry() {
  Entry e;
  e.machine_id = "m1";
  e.name = "Studio \"Mac\"\n";
  e.os = "macos";
  e.address = SocketAddress::v4({192, 168, 1, 5}, 47800);
  e.relay_id = "r1";
  e.wake = {"aa:bb:cc:dd:ee:ff"};
  e.credential.id = "0123456789abcdef0123456789abcdef";
  e.credential.key = key_of(1);
  return e;
}

// Writing gives lower case, reading takes both cases. The two-byte letter has an even length, so
// it is refused for its characters and not for its length.
TEST(AccountRecords, Hex) {
  const Bytes bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(from_hex("00ABff"), bytes);
  EXPECT_EQ(from_hex("00abff"), bytes);
  EXPECT_EQ(from_hex(""), Bytes{});
  for (const char* bad : {"0", "abc", "zz", "0g", "\xc3\xa9", "00\xc3\xa9"}) {
    EXPECT_FALSE(from_hex(bad)) << bad;
  }
}

TEST(AccountRecords, BoxLadder) {
  const Cipher list = cipher(key_of(7));
  struct Case {
    std::size_t digits;
    const char* error;
  };
  // Two digits make a byte. 24 digits are 12 bytes, the nonce alone, and count as damaged; from 13
  // bytes on the box is tried and fails as a wrong key. That holds even for 54 digits, 27 bytes,
  // one short of a nonce and a 16-byte tag, while 56 digits fit both with no content.
  const Case cases[] = {{0, "damaged"},    {24, "damaged"},   {26, "wrong key"},
                        {54, "wrong key"}, {56, "wrong key"}, {80, "wrong key"}};
  for (const Case& c : cases) {
    const std::string box(c.digits, 'a');
    auto opened = open_box_bytes(list, BoxKind::Vault, box);
    ASSERT_FALSE(opened) << c.digits;
    EXPECT_EQ(opened.error().text(), c.error) << c.digits;
  }
  // 62 digits would be long enough, so it is the two letters that are no hex that make this box
  // damaged.
  EXPECT_EQ(open_box_bytes(list, BoxKind::Vault, "zz" + std::string(60, '0')).error().text(),
            "damaged");
}

// The label is authenticated along with the content, so a box of another kind fails just as one
// under another key does, with the same words. Name and sign-in labels have equal lengths and must
// differ in their bytes.
TEST(AccountRecords, LabelsDoNotCross) {
  const Cipher list = cipher(key_of(3));
  EXPECT_EQ(label(BoxKind::Vault).size(), 5u);
  EXPECT_EQ(label(BoxKind::Name).size(), 4u);
  EXPECT_EQ(label(BoxKind::SignIn).size(), 4u);
  EXPECT_NE(label(BoxKind::Name), label(BoxKind::SignIn));
  auto name = seal_box(list, BoxKind::Name, "Studio");
  ASSERT_TRUE(name);
  EXPECT_EQ(*open_name(list, *name), "Studio");
  // A name box offered as a list or a sign-in, or opened with another key.
  EXPECT_EQ(open_vault(list, *name).error().text(), "wrong key");
  EXPECT_EQ(open_sign_in(list, *name).error().text(), "wrong key");
  EXPECT_EQ(open_name(cipher(key_of(4)), *name).error().text(), "wrong key");
  // Every box draws its own nonce.
  EXPECT_NE(*seal_box(list, BoxKind::Name, "Studio"), *name);
  // A vault box sealed under the name label does not open as a list.
  Items items;
  items["m1"] = Item{5, sample_entry()};
  // The content is a valid list, so a reader that ignored the label would accept it.
  auto sealed = seal_box(list, BoxKind::Name, vault_plaintext(items));
  EXPECT_EQ(open_vault(list, *sealed).error().text(), "wrong key");
  auto vault = seal_items(list, items);
  EXPECT_EQ(*open_vault(list, *vault), items);
}

// Ids are written in sorted order, "ab" first although it was added last. Absent fields are
// written as null or an empty list and not left out, and the largest 64-bit stamp keeps all its
// digits.
TEST(AccountRecords, VaultPlaintextBytes) {
  EXPECT_EQ(vault_plaintext({}), "{}");
  Items items;
  items["zz"] = Item{7, std::nullopt};
  Entry bare = sample_entry();
  bare.machine_id = "ab";
  bare.name = "Büro";
  bare.address.reset();
  bare.relay_id.reset();
  bare.wake.clear();
  items["ab"] = Item{18446744073709551615u, bare};
  std::string key;
  for (int i = 1; i <= 32; ++i) key += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(vault_plaintext(items),
            "{\"ab\":{\"at\":18446744073709551615,\"entry\":{\"machineId\":\"ab\",\"name\":"
            "\"B\xc3\xbcro\",\"os\":\"macos\",\"address\":null,\"relayId\":null,\"wake\":[],"
            "\"credential\":{\"id\":\"0123456789abcdef0123456789abcdef\",\"key\":[" +
                key + "]}}},\"zz\":{\"at\":7,\"entry\":null}}");
  EXPECT_EQ(*read_vault(vault_plaintext(items)), items);
  // A full entry and white space read back the same.
  Items full;
  full["m1"] = Item{1, sample_entry()};
  auto again = read_vault(" " + vault_plaintext(full) + "\n");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, full);
}

TEST(AccountRecords, StrictReaders) {
  // The string built with a count of 0 adds no characters, but it makes the joining work on
  // std::string. The key is the 32 numbers that follow.
  const std::string cred =
      "\"credential\":{\"id\":\"c\",\"key\":[" + std::string("0,", 0) +
      "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]}";
  struct Case {
    std::string vault;
    std::optional<std::string> error;  // nothing: it reads
  };
  // Left-out optional fields and unknown ones are accepted, and an item without "entry" reads as a
  // removal. A repeated name is refused both inside an item and among the ids, so no later value
  // silently replaces an earlier one. The error texts are compared whole, so rewording one breaks
  // this test.
  const Case cases[] = {
      {"{\"m\":{\"at\":1,\"entry\":{\"machineId\":\"m\",\"name\":\"n\",\"os\":\"o\"," + cred +
           "}}}",
       std::nullopt},
      {"{\"m\":{\"at\":1}}", std::nullopt},
      {"{\"m\":{\"at\":1,\"entry\":null,\"extra\":[1,{}]}}", std::nullopt},
      {"{\"m\":{\"at\":1,\"at\":2}}", "duplicate field `at`"},
      {"{\"m\":{\"entry\":null}}", "missing field `at`"},
      {"{\"m\":{\"at\":-1}}", "invalid value: integer `-1`, expected u64"},
      {"{\"m\":{\"at\":1}} x", "trailing characters"},
      {"{\"m\":[1,null]}", "invalid type: sequence, expected struct Item"},
      {"{\"m\":{\"at\":1},\"m\":{\"at\":2}}", "duplicate field `m`"},
      {"{\"m\":{\"at\":1,\"entry\":{\"machineId\":\"m\",\"name\":\"n\",\"os\":\"o\","
       "\"address\":\"nowhere\"," +
           cred + "}}}",
       "invalid socket address syntax"},
  };
  for (const Case& c : cases) {
    auto read = read_vault(c.vault);
    if (!c.error) {
      // The text after the check is evaluated only when the check fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(read) << c.vault << ": " << read.error().text();
      continue;
    }
    ASSERT_FALSE(read) << c.vault;
    EXPECT_EQ(read.error().text(), *c.error) << c.vault;
  }

  struct SessionCase {
    std::string text;
    bool reads;
  };
  // Holds the 31 numbers 0 to 30, one short of a key, so each case decides what the last one is. A
  // key needs exactly 32 numbers that fit a byte, which rules out 256.
  std::string k31;
  for (int i = 0; i < 31; ++i) k31 += (i ? "," : "") + std::to_string(i);
  const SessionCase sessions[] = {
      {"{\"token\":\"t\",\"key\":[" + k31 + ",31]}", true},
      {"{\"token\":\"t\",\"key\":[" + k31 + "]}", false},
      {"{\"token\":\"t\",\"key\":[" + k31 + ",256]}", false},
      {"{\"key\":[" + k31 + ",31]}", false},
      {"[\"t\",[" + k31 + ",31]]", false},
  };
  for (const SessionCase& c : sessions) {
    EXPECT_EQ(session_from_text(c.text).has_value(), c.reads) << c.text;
  }
  Session session{"tok", key_of(200)};
  EXPECT_EQ(*session_from_text(session_file_text(session)), session);
  // The session text is indented with one number to a line, unlike the compact JSON of a list.
  EXPECT_NE(session_file_text(session).find("\n  \"key\": [\n    200,\n    201,"),
            std::string::npos);
}

TEST(AccountRecords, Rfc8439Vector) {
  // RFC 8439 section 2.8.2, read as a box: nonce, ciphertext, tag.
  aead::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  // The first 24 digits are the nonce and the last 32 the tag. The additional data is not part of
  // the box and is handed to open separately.
  const std::string box_hex =
      "070000004041424344454647"
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
      "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  const Bytes aad = *from_hex("50515253c0c1c2c3c4c5c6c7");
  auto plain = aead::open(key, *from_hex(box_hex), aad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_text(*plain),
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
            "future, sunscreen would be it.");
  Bytes tampered = *from_hex(box_hex);
  // The last byte belongs to the tag, so the ciphertext is untouched and opening must still refuse
  // it.
  tampered.back() ^= 1;
  EXPECT_EQ(aead::open(key, tampered, aad).error().text(), "wrong key");
}

}  // namespace
}  // namespace qm::account
