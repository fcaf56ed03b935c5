/*
 * Checks that this client and the phone agree on the account's formats, by running a separate
 * phone program and comparing its output and exit status with the local functions. The plaintext
 * of a list must match byte for byte. Boxes are then sealed on one side and opened on the other,
 * and refusals must carry the same words. For sealing and opening, the program reads the key in
 * hex on the first line and the content after it.
 */
#include <gtest/gtest.h>

#include "client/account/boxes.hpp"
#include "tools/line_process.hpp"

namespace qm::account {
namespace {

using testing::phone_double;
using testing::run_with_input;

Key key_of(std::uint8_t first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * 3);
  return key;
}

// The values are picked where two JSON writers could differ: quotes, a tab, control bytes, a
// backslash, text beyond ASCII, and absent fields against filled ones. The stamp
// 18446744073709551615 is the largest for 64 bits and would be rounded if it passed through a
// double. In byte order the ids run B-1, a-0, b-2, which is not the alphabetic order.
Items sample_items() {
  Items items;
  Entry full;
  full.machine_id = "b-2";
  full.name = "Nöel's \"desk\"\t\x01\x7f 🖥";
  full.os = "windows";
  full.address =
      SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 47800, 3);
  full.relay_id = "relay\\id";
  full.wake = {"aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"};
  full.credential.id = "0123456789abcdef0123456789abcdef";
  full.credential.key = key_of(9);
  items["b-2"] = Item{1766770000123, full};
  Entry bare = full;
  bare.machine_id = "B-1";
  bare.address.reset();
  bare.relay_id.reset();
  bare.wake.clear();
  items["B-1"] = Item{1, bare};
  items["a-0"] = Item{18446744073709551615u, std::nullopt};
  return items;
}

// Only line breaks at the end go, since they belong to the program's output and not to the box or
// text.
std::string trim(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(AccountPhone, VaultPlaintextIsByteForByteTheSame) {
  const Items items = sample_items();
  auto [status, out] = run_with_input(phone_double({"plaintext"}), vault_plaintext(items));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(trim(out), vault_plaintext(items));
}

TEST(AccountPhone, BoxesCrossBothWays) {
  const Key key = key_of(40);
  const std::string hex = to_hex(key);
  const Cipher list = cipher(key);
  const Items items = sample_items();

  // Sealed by the phone, opened here.
  auto [s1, vault_box] =
      run_with_input(phone_double({"seal", "vault"}), hex + "\n" + vault_plaintext(items));
  ASSERT_EQ(s1, 0);
  auto opened = open_vault(list, trim(vault_box));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, items);
  // The phone gets the letter as a JSON escape, and the opened name must hold its two UTF-8 bytes.
  auto [s2, name_box] = run_with_input(phone_double({"seal", "name"}), hex + "\n\"Pixel \\u00e9\"");
  ASSERT_EQ(s2, 0);
  EXPECT_EQ(*open_name(list, trim(name_box)), "Pixel \xc3\xa9");
  // The session's key differs from the key that seals it, so mixing up the two would show in the
  // comparison.
  const Session session{"tok-1", key_of(77)};
  auto [s3, sign_in] =
      run_with_input(phone_double({"seal", "signin"}), hex + "\n" + session_file_text(session));
  ASSERT_EQ(s3, 0);
  EXPECT_EQ(*open_sign_in(list, trim(sign_in)), session);

  // Sealed here, opened by the phone.
  auto here = seal_items(list, items);
  auto [s4, plain] = run_with_input(phone_double({"open", "vault"}), hex + "\n" + *here);
  ASSERT_EQ(s4, 0) << plain;
  EXPECT_EQ(trim(plain), vault_plaintext(items));
  auto name = seal_box(list, BoxKind::Name, "Studio \xe2\x80\x94 2");
  auto [s5, opened_name] = run_with_input(phone_double({"open", "name"}), hex + "\n" + *name);
  EXPECT_EQ(s5, 0);
  EXPECT_EQ(trim(opened_name), "\"Studio \xe2\x80\x94 2\"");

  // The phone's refusals follow the same ladder and labels.
  for (const auto& [box, kind, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {std::string(24, '0'), "vault", "damaged"},
           {std::string(26, '0'), "vault", "wrong key"},
           {*name, "vault", "wrong key"},
           {*here, "signin", "wrong key"}}) {
    // A refusal is exit status 1 with the reason as output. The last two boxes are intact and the
    // key is right, so only the kind asked for can make them fail.
    auto [status, out] = run_with_input(phone_double({"open", kind}), hex + "\n" + box);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(trim(out), error);
  }
}

}  // namespace
}  // namespace qm::account
