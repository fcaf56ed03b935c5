/*
 * Checks the JSON form of Credential and Introduction, both as whole documents through to_json and
 * from_json and, for Credential, as a value inside a larger document. The sample credential and
 * the JSON text for it are built separately from the same pattern of key bytes, so the two must
 * change together. The tables then vary that text into other accepted forms and into refused ones.
 */
#include "protocol/credential.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "tests/protocol/message_test_support.hpp"

namespace qm {
namespace {

using testing::error_text;
using ::testing::HasSubstr;

Credential sample() {
  Credential credential{.id = "0123456789abcdef0123456789abcdef"};
  for (std::size_t i = 0; i < credential.key.size(); ++i) {
    // Gives the key bytes 0, 8, 16 and so on up to 31 * 8 = 248, which still fits in one byte.
    // Distinct values reveal a key read in the wrong order.
    credential.key[i] = static_cast<std::uint8_t>(i * 8);
  }
  return credential;
}

// The key as JSON array elements, without brackets.
std::string key_elements(std::size_t count, std::uint64_t last = 248) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    // Puts last in the final place instead of its multiple of 8, so three elements give 0,8,248.
    // With 32 elements the default equals the regular value, and passing 256 makes just that
    // element too large for a byte.
    out += std::to_string(i + 1 == count ? last : i * 8);
  }
  return out;
}

const std::string kSampleJson =
    R"({"id":"0123456789abcdef0123456789abcdef","key":[)" + key_elements(32) + "]}";

TEST(Credential, WritesCompactAndReadsBack) {
  EXPECT_EQ(sample().to_json(), kSampleJson);
  Result<Credential> back = Credential::from_json(kSampleJson);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample());

  // The double quotes inside the name have to be escaped, while the apostrophe stays as it is.
  const Introduction introduction{"Anna's \"laptop\""};
  EXPECT_EQ(introduction.to_json(), R"({"viewer_name":"Anna's \"laptop\""})");
  EXPECT_EQ(Introduction::from_json(introduction.to_json()).value(), introduction);
}

TEST(Credential, ReadsTheOtherFormsOfTheRecord) {
  // Covers keys in reverse order with an unknown one between them, the array form, and white space
  // after the document.
  const std::vector<std::string> accepted = {
      R"({"key":[)" + key_elements(32) +
          R"(],"extra":{"x":[1]},"id":"0123456789abcdef0123456789abcdef"})",
      R"(["0123456789abcdef0123456789abcdef",[)" + key_elements(32) + "]]",
      kSampleJson + " \n",
  };
  for (const std::string& json : accepted) {
    Result<Credential> credential = Credential::from_json(json);
    ASSERT_TRUE(credential) << json << ": " << credential.error().text();
    EXPECT_EQ(*credential, sample());
  }
  EXPECT_EQ(Introduction::from_json(R"(["Study"])").value(), Introduction{"Study"});
  EXPECT_EQ(Introduction::from_json(R"({"x":1,"viewer_name":"Study"})").value(),
            Introduction{"Study"});
}

TEST(Credential, RefusesBadKeysAndShapes) {
  struct Case {
    std::string json;
    std::string error;  // a part of the refusal; empty when only the refusal matters
  };
  const std::string id = R"("id":"0123456789abcdef0123456789abcdef")";
  // The key must be an array of exactly 32 numbers from 0 to 255, so 31 and 33 elements are both
  // refused. The row ending in -1 breaks two rules at once, being a 33rd element and negative, and
  // therefore expects no particular text.
  const std::vector<Case> cases = {
      {"{" + id + R"(,"key":[)" + key_elements(31) + "]}", "invalid length 31"},
      {"{" + id + R"(,"key":[)" + key_elements(33) + "]}", "invalid length 33"},
      {"{" + id + R"(,"key":[)" + key_elements(32, 256) + "]}", "256"},
      {"{" + id + R"(,"key":[)" + key_elements(32, 0) + ",-1]}", ""},
      {"{" + id + R"(,"key":null})", ""},
      {"{" + id + R"(,"key":"AAAA"})", ""},
      {"{" + id + "}", "missing field `key`"},
      {"{" + id + "," + id + R"(,"key":[)" + key_elements(32) + "]}", "duplicate field `id`"},
      {R"(["0123456789abcdef0123456789abcdef"])",
       "invalid length 1, expected struct Credential with 2 elements"},
      {R"(7)", "struct Credential"},
      {kSampleJson + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    Result<Credential> credential = Credential::from_json(c.json);
    ASSERT_FALSE(credential) << c.json;
    // An empty expected text is contained in any error, so those rows test the refusal alone.
    EXPECT_THAT(credential.error().text(), HasSubstr(c.error)) << c.json;
  }
  EXPECT_EQ(error_text(Introduction::from_json("[]")),
            "invalid length 0, expected struct Introduction with 1 element");
  EXPECT_EQ(error_text(Introduction::from_json("{}")), "missing field `viewer_name`");
  EXPECT_THAT(error_text(Introduction::from_json("null")), HasSubstr("struct Introduction"));
}

TEST(Credential, EmbedsInALargerDocument) {
  std::string out;
  // Pretty style indents by two spaces for each level, which puts the id of the nested credential
  // at four.
  json::Writer writer(out, json::Writer::Style::Pretty);
  writer.begin_object();
  writer.key("name");
  writer.string("Study");
  writer.key("credential");
  write_json(writer, sample());
  writer.end_object();
  EXPECT_THAT(out, HasSubstr("\n    \"id\": \"0123456789abcdef0123456789abcdef\",\n"));

  json::Reader reader(out);
  ASSERT_TRUE(reader.begin_object());
  Credential credential;
  bool found = false;
  while (true) {
    Result<std::optional<std::string>> key = reader.next_key();
    ASSERT_TRUE(key);
    // An empty key marks the end of the object, as opposed to an error, which the assertion above
    // catches.
    if (!*key) break;
    if (**key == "credential") {
      // Consumes exactly the credential's value and leaves the reader ready for the next key.
      ASSERT_TRUE(read_json(reader, credential));
      found = true;
    } else {
      // The value of a key that isn't wanted must still be read past before next_key is called
      // again.
      ASSERT_TRUE(reader.skip_value());
    }
  }
  ASSERT_TRUE(reader.finish());
  EXPECT_TRUE(found);
  EXPECT_EQ(credential, sample());
}

}  // namespace
}  // namespace qm
