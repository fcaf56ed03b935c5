/*
 * Runs JSON texts through two readers and requires them to agree on each one. The function
 * testing::disagreement returns an empty string when they do, and otherwise a text that the failed
 * check prints. One test uses a fixed list of texts and very deep nesting, and the other makes
 * 20000 texts from a seeded generator.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/json_differential.hpp"

namespace qm {
namespace {

// Texts near the edges of the grammar, each judged by both readers.
const std::vector<std::string> kTricky = {
    "",
    " ",
    "0",
    "-0",
    "-",
    "01",
    "1.",
    ".1",
    "1e",
    "1e+",
    "1E-0",
    "1.0e+10",
    "-1.5E3",
    "1e400",
    "-1e400",
    "1e-400",
    "123456789012345678901234567890",
    "0x10",
    "+1",
    "NaN",
    "Infinity",
    "true",
    "tru",
    "truee",
    "false",
    "null",
    "nul",
    "TRUE",
    "\"\"",
    "\"",
    "\"\\\"",
    "\"\\/\"",
    "\"\\a\"",
    "\"\\u0000\"",
    "\"\\u12\"",
    "\"\\uD83D\\uDE00\"",
    "\"\\uD83D\"",
    "\"\\uDE00\"",
    "\"\\uD83D\\u0041\"",
    "\"\\uD83Dx\"",
    "\"\\uD83D\\\"",
    "\"\t\"",
    "\"\x7f\"",
    std::string("\"\0\"", 3),
    std::string("\"a\"\0", 4),
    "\"\xc3\xa9\"",
    "\"\xc3\"",
    "\"\xc0\x80\"",
    "\"\xe0\x9f\xbf\"",
    "\"\xed\x9f\xbf\"",
    "\"\xed\xa0\x80\"",
    "\"\xee\x80\x80\"",
    "\"\xf0\x8f\xbf\xbf\"",
    "\"\xf4\x8f\xbf\xbf\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xf5\x80\x80\x80\"",
    "\"\xff\"",
    "\"\x80\"",
    "[]",
    "[",
    "]",
    "[1,]",
    "[,]",
    "[1 2]",
    "[1,,2]",
    "[[[]]]",
    "[[]",
    "{}",
    "{",
    "}",
    "{\"a\":1}",
    "{\"a\":1,}",
    "{\"a\"}",
    "{\"a\":}",
    "{\"a\" 1}",
    "{1:1}",
    "{\"a\":1,\"a\":2}",
    "{\"a\":1 \"b\":2}",
    "{\"a\":1}}",
    "{} {}",
    "[] ",
    " \t\r\n[] \n",
    "\f[]",
    "[]\v",
    "\xef\xbb\xbf[]",
    "[\"\\u00e9\",{\"k\":[null,true,false,-0.5e-5]}]",
    "'a'",
    "[1]x",
};

TEST(JsonDifferential, AgreesWithNlohmannOnTrickyTexts) {
  // A text need not be valid JSON to pass, only judged alike by both readers. The entries with a
  // zero byte are built with an explicit length, since a plain literal would end at that byte.
  for (const std::string& text : kTricky) {
    EXPECT_EQ(testing::disagreement(text), "") << "text: " << text;
  }
  // Deep nesting far beyond the message limit: still only syntax.
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_EQ(testing::disagreement(deep), "");
  // Dropping the first bracket leaves 49999 opening and 50000 closing ones, so the text goes wrong
  // only at its very last byte.
  EXPECT_EQ(testing::disagreement(deep.substr(1)), "");
}

// Random texts stitched from fragments of JSON, and valid texts with one byte changed.
TEST(JsonDifferential, AgreesWithNlohmannOnGeneratedTexts) {
  static const std::vector<std::string> kFragments = {
      "{",
      "}",
      "[",
      "]",
      ",",
      ":",
      "\"",
      "\"k\"",
      "\\",
      "\\u",
      "d83d",
      "de00",
      "00e9",
      "0",
      "-",
      "1",
      "9",
      ".",
      "e",
      "E",
      "+",
      "true",
      "fals",
      "null",
      " ",
      "\n",
      "\t",
      "\x01",
      "\xc3\xa9",
      "\xc3",
      "\xed\xa0\x80",
      "\xf0\x9f\x98\x80",
      "\xf4\x90",
      "\xff",
      "\\n",
      "x",
  };
  // These must not be empty, because a position is later drawn modulo the length of the text.
  static const std::vector<std::string> kValid = {
      R"({"a":[1,2.5e-3,-0,"\u00e9\ud83d\ude00"],"b":{"c":null,"d":true},"e":false})",
      R"([[],{},"",0,[{"x":[[1]]}]])",
      "\"caf\xc3\xa9 \\\"\\\\\\/\\b\\f\\n\\r\\t\"",
  };
  // The fixed seed and plain remainders, with no library distribution, give the same texts on
  // every run, so a failure can be repeated. Adding a fragment or another draw changes the texts
  // that follow.
  std::mt19937 random(2024);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Even rounds stitch fragments together and odd rounds damage a valid text, 10000 of each.
    if (i % 2 == 0) {
      // Draws 0 to 11 pieces, so the empty text turns up as well.
      int pieces = static_cast<int>(random() % 12);
      for (int p = 0; p < pieces; ++p) text += kFragments[random() % kFragments.size()];
    } else {
      text = kValid[random() % kValid.size()];
      std::size_t at = random() % text.size();
      // Removes, inserts or overwrites one byte. The cast keeps the low eight bits of the random
      // number, so zero bytes and broken UTF-8 can occur, and an overwrite may happen to leave the
      // text as it was.
      switch (random() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, static_cast<char>(random()));
          break;
        default:
          text[at] = static_cast<char>(random());
      }
    }
    // Stops at the first disagreement instead of reporting possibly thousands.
    ASSERT_EQ(testing::disagreement(text), "") << "text: " << text;
  }
}

}  // namespace
}  // namespace qm
