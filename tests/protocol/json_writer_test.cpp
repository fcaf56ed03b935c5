/*
 * Checks the exact text the Writer produces and that the Reader gets the same data back. The first
 * tests call the Writer step by step and compare the layout, compact and pretty; the Writer
 * appends to a string it is given and places commas, colons and indents itself. The two overloads
 * of written() then produce a single string or number for the tables on escaping, UTF-8 repair and
 * number forms. Two randomised tests close the circle by reading such output with the Reader.
 */
#include "protocol/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "protocol/json/reader.hpp"

namespace qm::json {
namespace {

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  std::string out;
  Writer writer(out);
  writer.begin_object();
  writer.key("a");
  // The largest u64 and, further down, the smallest i64 have more digits than a double can hold,
  // so they would come out changed if integers took the floating point path.
  writer.u64(std::numeric_limits<std::uint64_t>::max());
  writer.key("b");
  writer.begin_array();
  writer.i64(std::numeric_limits<std::int64_t>::min());
  writer.boolean(true);
  writer.boolean(false);
  writer.null();
  writer.f64(0.5);
  writer.string("x y");
  writer.begin_array();
  writer.end_array();
  writer.begin_object();
  writer.end_object();
  writer.end_array();
  writer.key("c");
  // raw puts finished JSON in as it stands, but it still counts as the value of its key: the next
  // key gets its comma as after any other value.
  writer.raw("{\"d\":[1]}");
  writer.key("");
  writer.string("");
  writer.end_object();
  EXPECT_EQ(out,
            "{\"a\":18446744073709551615,\"b\":[-9223372036854775808,true,false,null,0.5,\"x y\","
            "[],{}],\"c\":{\"d\":[1]},\"\":\"\"}");
}

// Empty containers stay closed on one line, as `{}` and `[]`, at each depth. Only a container with
// content breaks the line and indents by one more step.
TEST(JsonWriter, PrettyIndentsByTwoSpaces) {
  std::string out;
  Writer writer(out, Writer::Style::Pretty);
  writer.begin_object();
  writer.key("a");
  writer.u64(1);
  writer.key("b");
  writer.begin_array();
  writer.u64(1);
  writer.u64(2);
  writer.end_array();
  writer.key("c");
  writer.begin_object();
  writer.end_object();
  writer.key("d");
  writer.begin_array();
  writer.begin_object();
  writer.key("e");
  writer.begin_array();
  writer.end_array();
  writer.end_object();
  writer.end_array();
  writer.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"e\": []\n"
            "    }\n"
            "  ]\n"
            "}");

  std::string top;
  Writer array(top, Writer::Style::Pretty);
  array.begin_array();
  array.string("a");
  array.string("b");
  array.end_array();
  EXPECT_EQ(top, "[\n  \"a\",\n  \"b\"\n]");
}

std::string written(std::string_view text) {
  std::string out;
  // The Writer is a temporary that appends to `out` and is gone before the string is returned.
  Writer(out).string(text);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"\"\\\t\x1f", R"("\"\\\t\u001f")"},
           {"\b\f\n\r", R"("\b\f\n\r")"},
           {std::string("\0\x01\x0b\x10", 4), R"("\u0000\u0001\u000b\u0010")"},
           {"/\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",
            "\"/\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
           {"plain text", "\"plain text\""},
       }) {
    EXPECT_EQ(written(c.in), c.out);
  }
  // Keys are escaped by the same rules as string values.
  std::string out;
  Writer writer(out);
  writer.begin_object();
  writer.key("a\"b\n");
  writer.null();
  writer.end_object();
  EXPECT_EQ(out, R"({"a\"b\n":null})");
}

// Each longest run of bytes that could have begun a valid character becomes one U+FFFD. In the
// first row `f1 80 80`, `e1 80` and `c2` are such runs, which gives three marks before the `b`. In
// `e0 80 af` the second byte can never follow `e0`, so each of the three bytes gets its own mark.
TEST(JsonWriter, RepairsBadUtf8ByMaximalSubparts) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           // The Unicode standard's own example of maximal subparts.
           {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
            "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
           {"\xc0\xaf", fffd + fffd},
           {"\xe0\x80\xaf", fffd + fffd + fffd},
           {"\xed\xa0\x80", fffd + fffd + fffd},
           {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
           {"\xf0\x9f\x98", fffd},
           {"\xf0\x9f\x98x", fffd + "x"},
           {"\xe2\x82", fffd},
           {"\xff\xfe", fffd + fffd},
           {"ok \xc3\xa9", "ok \xc3\xa9"},
       }) {
    EXPECT_EQ(repair_utf8(c.in), c.out);
    // Text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(written(c.in), "\"" + c.out + "\"");
  }
}

// Any bytes written as a string read back as their repaired text.
TEST(JsonWriter, StringsReadBack) {
  // The fixed seed gives the same 2000 strings, 0 to 11 bytes long, on each run, so a failure can
  // be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(random() % 12, '\0');
    for (char& c : bytes) {
      // Mostly the interesting bytes: controls, quote, backslash, UTF-8 leads and tails.
      static constexpr unsigned char kPool[] = {0,    0x1f, '"',  '\\', '/',  'a',  0x7f,
                                                0x80, 0xbf, 0xc2, 0xe0, 0xed, 0xf0, 0xf4,
                                                0xa0, 0x9f, 0x90, 0xff, '\n', 0x0b};
      c = static_cast<char>(kPool[random() % sizeof kPool]);
    }
    std::string json = written(bytes);
    Reader reader(json);
    auto text = reader.read_string();
    // The Reader refuses bad UTF-8, so being accepted already shows that the writer repaired the
    // bytes.
    ASSERT_TRUE(text) << json << ": " << text.error().text();
    EXPECT_EQ(*text, repair_utf8(bytes));
    EXPECT_TRUE(reader.finish());
  }
}

std::string written(double value) {
  std::string out;
  Writer(out).f64(value);
  return out;
}

// Plain digits are used from 1e-5 up to, but not including, 1e16, and an exponent outside that
// range. Whole numbers keep a `.0`, so they still read as floating point. 12345678901234567 has no
// exact double and prints as its neighbour ending in 68. JSON has no NaN or infinity, so these
// become null.
TEST(JsonWriter, DoublesInShortestForm) {
  struct Case {
    double in;
    const char* out;
  };
  for (const Case& c : {
           Case{1.0, "1.0"},
           Case{100.0, "100.0"},
           Case{-2.0, "-2.0"},
           Case{0.0, "0.0"},
           Case{-0.0, "-0.0"},
           Case{0.1, "0.1"},
           Case{123.456, "123.456"},
           Case{0.30000000000000004, "0.30000000000000004"},
           Case{1e15, "1000000000000000.0"},
           Case{1e16, "1e16"},
           Case{1.5e16, "1.5e16"},
           Case{12345678901234567.0, "1.2345678901234568e16"},
           Case{1e21, "1e21"},
           Case{1e-4, "0.0001"},
           Case{1e-5, "0.00001"},
           Case{1.25e-5, "0.0000125"},
           Case{1e-6, "1e-6"},
           Case{1.5e-7, "1.5e-7"},
           Case{1.7976931348623157e308, "1.7976931348623157e308"},
           Case{5e-324, "5e-324"},
           Case{std::nan(""), "null"},
           Case{std::numeric_limits<double>::infinity(), "null"},
           Case{-std::numeric_limits<double>::infinity(), "null"},
       }) {
    EXPECT_EQ(written(c.in), c.out) << c.out;
  }
}

TEST(JsonWriter, DoublesReadBackExactly) {
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach all exponents, very small numbers included, which an even spread over some
    // range would hardly touch.
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // Infinities and NaN are written as null and could not be read back as a number.
    if (!std::isfinite(value)) continue;
    std::string json = written(value);
    Reader reader(json);
    auto back = reader.read_f64();
    ASSERT_TRUE(back) << json;
    // Comparing the bytes also tells -0.0 from 0.0, which `==` treats as equal.
    EXPECT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << json;
  }
}

}  // namespace
}  // namespace qm::json
