#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qm {
namespace {

TEST(Base64, KnownAnswers) {
  // RFC 4648 section 10.
  for (auto [plain, encoded] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"f", "Zg=="},
           {"fo", "Zm8="},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="},
           {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"},
           {"\xfb\xff\xbf", "+/+/"},
       }) {
    EXPECT_EQ(base64::encode(as_bytes(plain)), encoded);
    auto decoded = base64::decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().text();
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  for (const char* text : {
           "Zg",        // padding left out
           "Zg=",       // short padding
           "Zg===",     // too much padding
           "Zm9v\n",    // line break
           "Zm 9v",     // white space
           " Zm9v",     // leading white space
           "Zm9v====",  // a group of padding alone
           "Z===",      // one character cannot hold a byte
           "Zh==",      // unused bits not zero
           "Zm9=",      // unused bits not zero
           "Zm9v_-==",  // the URL-safe alphabet
           "Zm=v",      // padding in the middle
           "Zg==Zm9v",  // data after padding
           "Zm9\x80",   // bytes outside ASCII, which libsodium alone would take
           "Zm\xc0v",
       }) {
    EXPECT_FALSE(base64::decode(text)) << "[" << text << "]";
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 random(3);
  for (std::size_t length = 0; length < 300; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::string text = base64::encode(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    auto back = base64::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace qm
