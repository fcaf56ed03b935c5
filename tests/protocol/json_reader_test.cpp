/*
 * Feeds JSON texts to the pull Reader and checks either the values it yields or the exact words of
 * its refusal. Most tables go through read_all, which copies a text through the Reader into a
 * compact Writer, so that the input and the outcome are both plain strings. Later tests call the
 * Reader directly for what a copy cannot show: a refused number staying unread, skip_value on very
 * deep input, and describe_next leaving the value in place. The last part drives the record and
 * variant helpers through small sample types. The Reader holds the position in the text, so each
 * read continues where the one before stopped, and finish() comes last to refuse whatever is left
 * over.
 */
#include "protocol/json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "protocol/json/writer.hpp"

namespace qm::json {
namespace {

// Reads any value and writes it back compact (numbers as u64 when they are one, else as
// f64), so a table can state what a text reads as.
Result<void> copy_value(Reader& reader, Writer& writer) {
  // peek names the kind of the next value without taking it, so the matching read in the switch
  // still sees the value from its first character.
  QM_TRY_ASSIGN(Kind kind, reader.peek());
  switch (kind) {
    case Kind::Object:
      QM_TRY(reader.begin_object());
      writer.begin_object();
      while (true) {
        // Two layers come back here: the macro passes an error on to the caller, while an empty
        // optional is the normal end of the object. After that the closing brace is already
        // consumed.
        QM_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
        if (!key) break;
        writer.key(*key);
        // Each nesting level costs one more call of this function, so the recursion is bounded by
        // the depth limit given to the Reader, not by anything here.
        QM_TRY(copy_value(reader, writer));
      }
      writer.end_object();
      return {};
    case Kind::Array:
      QM_TRY(reader.begin_array());
      writer.begin_array();
      while (true) {
        // As with keys, false means that the closing bracket was read. A bad separator is an error
        // instead, so the loop cannot mistake it for the end.
        QM_TRY_ASSIGN(bool more, reader.next_element());
        if (!more) break;
        QM_TRY(copy_value(reader, writer));
      }
      writer.end_array();
      return {};
    case Kind::String: {
      QM_TRY_ASSIGN(std::string text, reader.read_string());
      writer.string(text);
      return {};
    }
    case Kind::Number: {
      // Trying u64 first relies on a refused number staying unread: for `-3` this read fails, then
      // read_f64 takes the same characters and the copy says `-3.0`. The u64 error is dropped, so
      // the refusal a table sees for `01` is the one from read_f64.
      if (auto value = reader.read_u64()) {
        writer.u64(*value);
        return {};
      }
      QM_TRY_ASSIGN(double value, reader.read_f64());
      writer.f64(value);
      return {};
    }
    case Kind::Bool: {
      QM_TRY_ASSIGN(bool value, reader.read_bool());
      writer.boolean(value);
      return {};
    }
    case Kind::Null:
      // read_null also yields a bool telling whether a null was there. peek has already settled
      // that, so only an error, such as a misspelt literal, matters here.
      QM_TRY(reader.read_null());
      writer.null();
      return {};
  }
  // Each case above returns, so this is reached only by a Kind outside the listed ones.
  return {};
}

// The compact copy of the whole text, or the reader's refusal.
std::string read_all(std::string_view text, int depth = kProtocolDepth) {
  Reader reader(text, depth);
  std::string out;
  Writer writer(out);
  Result<void> result = copy_value(reader, writer);
  // finish runs only after a good value, so the first error is the one reported. For `{} x` the
  // copy succeeds as `{}` and it is finish that refuses the `x`.
  if (result) result = reader.finish();
  // A refusal drops the partial copy: for `[1,]` the writer has already begun the array, but only
  // the error text is returned.
  return result ? out : "error: " + result.error().text();
}

struct Case {
  // A std::string and not a C string, because one of the inputs holds a NUL byte and needs its
  // explicit length of 3.
  std::string in;
  std::string out;  // the compact copy, or "error: " and the refusal
};

void check_table(const std::vector<Case>& cases) {
  // EXPECT keeps going after a mismatch, so one run shows each failing row with its input.
  for (const Case& c : cases) EXPECT_EQ(read_all(c.in), c.out) << "input: " << c.in;
}

// Rows worth knowing before changing the parser: form feed and vertical tab are not white space,
// and a byte order mark is not skipped. A literal cut short by the end of the text (`tru`) is an
// EOF error, while a wrong letter (`trux`) is `expected ident`. `nulll` reads a complete null
// first, and the spare letter is then a trailing character.
TEST(JsonReader, Syntax) {
  check_table({
      {" {\"a\" : [1, 2.5, -3, true, false, null, \"x\"], \"b\":{}} ",
       "{\"a\":[1,2.5,-3.0,true,false,null,\"x\"],\"b\":{}}"},
      {"\t\r\n 0 \n", "0"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"", "error: EOF while parsing a value"},
      {"   ", "error: EOF while parsing a value"},
      {"\xef\xbb\xbf{}", "error: expected value"},
      {"{} x", "error: trailing characters"},
      {"1 2", "error: trailing characters"},
      {"{}\f", "error: trailing characters"},
      {"\v1", "error: expected value"},
      {"[1,]", "error: trailing comma"},
      {"[,1]", "error: expected value"},
      {"[1 2]", "error: expected `,` or `]`"},
      {"{\"a\":1,}", "error: trailing comma"},
      {"{\"a\":1 \"b\":2}", "error: expected `,` or `}`"},
      {"{\"a\" 1}", "error: expected `:`"},
      {"{1:2}", "error: key must be a string"},
      {"{\"a\":}", "error: expected value"},
      {"[", "error: EOF while parsing a list"},
      {"[1", "error: EOF while parsing a list"},
      {"{", "error: EOF while parsing an object"},
      {"{\"a\":1", "error: EOF while parsing an object"},
      {"tru", "error: EOF while parsing a value"},
      {"trux", "error: expected ident"},
      {"True", "error: expected value"},
      {"nulll", "error: trailing characters"},
      {"'a'", "error: expected value"},
  });
}

// Too small and too large are treated differently: `1e-400` becomes zero and keeps its sign, while
// `1e400` is refused. A leading zero spoils the number itself, so `01` is an invalid number, but
// `0x1` reads as 0 followed by trailing characters. Ending right after `1.` or `1e` is an EOF
// error, whereas a wrong character in that place makes the number invalid.
TEST(JsonReader, Numbers) {
  check_table({
      {"1E+2", "100.0"},
      {"-0", "-0.0"},
      {"0.5e-3", "0.0005"},
      {"-1.25E2", "-125.0"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1e400", "error: number out of range"},
      {"-1e400", "error: number out of range"},
      {"01", "error: invalid number"},
      {"-01", "error: invalid number"},
      {"00", "error: invalid number"},
      {"-", "error: EOF while parsing a value"},
      {"-a", "error: invalid number"},
      {"1.", "error: EOF while parsing a value"},
      {"1.e1", "error: invalid number"},
      {"1e", "error: EOF while parsing a value"},
      {"1e+", "error: EOF while parsing a value"},
      {"1ex", "error: invalid number"},
      {"+1", "error: expected value"},
      {".5", "error: expected value"},
      {"0x1", "error: trailing characters"},
      {"Infinity", "error: expected value"},
      {"NaN", "error: expected value"},
  });
}

// The two wordings separate two failures. An integer outside the range is an `invalid value`, as
// 4294967296 is for u32, being one above the largest. Anything that is not read as an integer is
// an `invalid type`, which includes `1.0`, `1e2` and `-0`, even where the numeric value would fit.
TEST(JsonReader, UnsignedIntegersKeepTheirRange) {
  struct IntCase {
    std::string in;
    std::string out;
  };
  // These helpers stop after the one read and do not call finish, so the outcome is that of the
  // typed read alone.
  auto u32 = [](std::string_view text) -> std::string {
    Reader reader(text);
    auto value = reader.read_u32();
    if (!value) return "error: " + value.error().text();
    return std::to_string(*value);
  };
  auto u64 = [](std::string_view text) -> std::string {
    Reader reader(text);
    auto value = reader.read_u64();
    if (!value) return "error: " + value.error().text();
    return std::to_string(*value);
  };
  for (const IntCase& c : std::vector<IntCase>{
           {"0", "0"},
           {"4294967295", "4294967295"},
           {"4294967296", "error: invalid value: integer `4294967296`, expected u32"},
           {"-1", "error: invalid value: integer `-1`, expected u32"},
           {"-0", "error: invalid type: floating point `-0.0`, expected u32"},
           {"1.0", "error: invalid type: floating point `1.0`, expected u32"},
           {"1e2", "error: invalid type: floating point `100.0`, expected u32"},
           {"\"5\"", "error: invalid type: string \"5\", expected u32"},
           {"null", "error: invalid type: null, expected u32"},
           {"true", "error: invalid type: boolean `true`, expected u32"},
           {"[5]", "error: invalid type: sequence, expected u32"},
           {"{}", "error: invalid type: map, expected u32"},
           {"05", "error: invalid number"},
       }) {
    EXPECT_EQ(u32(c.in), c.out) << c.in;
  }
  // These sit at the edges of 64 bits. One above the u64 maximum no longer counts as an integer,
  // so it is described as a floating point number. The lowest signed value still is one and is
  // refused for its range.
  for (const IntCase& c : std::vector<IntCase>{
           {"18446744073709551615", "18446744073709551615"},
           {"18446744073709551616",
            "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
           {"-9223372036854775808",
            "error: invalid value: integer `-9223372036854775808`, expected u64"},
       }) {
    EXPECT_EQ(u64(c.in), c.out) << c.in;
  }
  // A refused number is not consumed: the same value can still be read another way.
  Reader reader("[1.5,1e999]");
  ASSERT_TRUE(reader.begin_array());
  // The star unwraps the Result, so the check is on the bool inside. Without it the line would
  // only say that no error occurred, even at the end of the array.
  ASSERT_TRUE(*reader.next_element());
  EXPECT_FALSE(reader.read_u64());
  EXPECT_EQ(*reader.read_f64(), 1.5);
  ASSERT_TRUE(*reader.next_element());
  EXPECT_FALSE(reader.read_f64());
  // 1e999 is well formed but too large for a double. skip_value checks the syntax and not the
  // range, so it can step over a number that read_f64 refuses.
  EXPECT_TRUE(reader.skip_value());
  EXPECT_FALSE(*reader.next_element());
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, StringsAndEscapes) {
  check_table({
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
       "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {R"("\u0000\u001F\u007f")", "\"\\u0000\\u001f\x7f\""},
      {R"("\uDBFF\uDFFF")", "\"\xf4\x8f\xbf\xbf\""},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\""},
      {"\"abc", "error: EOF while parsing a string"},
      {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\t\"", "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("\"\0\"", 3),
       "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {R"("\x")", "error: invalid escape"},
      {R"("\U0041")", "error: invalid escape"},
      {R"("\u12")", "error: invalid escape"},
      {R"("\u12G4")", "error: invalid escape"},
      {"\"\\u12", "error: EOF while parsing a string"},
      {"\"\\", "error: EOF while parsing a string"},
      {R"("\udc00")", "error: lone leading surrogate in hex escape"},
      {R"("\ud800")", "error: unexpected end of hex escape"},
      {R"("\ud800x")", "error: unexpected end of hex escape"},
      {R"("\ud800\n")", "error: unexpected end of hex escape"},
      {R"("\ud800\u0041")", "error: lone leading surrogate in hex escape"},
      {R"("\ud800\ud800")", "error: lone leading surrogate in hex escape"},
      // Bad UTF-8: overlong forms, encoded surrogates, beyond U+10FFFF, stray and cut bytes.
      {"\"\xc0\xaf\"", "error: invalid unicode code point"},
      {"\"\xe0\x80\xaf\"", "error: invalid unicode code point"},
      {"\"\xf0\x80\x80\xaf\"", "error: invalid unicode code point"},
      {"\"\xed\xa0\x80\"", "error: invalid unicode code point"},
      {"\"\xf4\x90\x80\x80\"", "error: invalid unicode code point"},
      {"\"\xf8\x88\x80\x80\x80\"", "error: invalid unicode code point"},
      {"\"\x80\"", "error: invalid unicode code point"},
      {"\"\xe2\x82\"", "error: invalid unicode code point"},
      {"\"\xff\"", "error: invalid unicode code point"},
      {"\"\xe2\x82", "error: EOF while parsing a string"},
      // Keys follow the same rules.
      {"{\"\\u0061\":1}", "{\"a\":1}"},
      {"{\"\xc0\x80\":1}", "error: invalid unicode code point"},
  });
}

// Nothing is put between the opening and closing parts, so the object form is not yet valid JSON:
// nested(2, "{\"a\":", "}") gives `{"a":{"a":}}`, and the caller has to insert the innermost
// value.
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReader, NestingLimit) {
  // The default limit accepts 127 levels and refuses the 128th, for arrays and for objects alike.
  EXPECT_EQ(read_all(nested(127, "[", "]")), nested(127, "[", "]"));
  EXPECT_EQ(read_all(nested(128, "[", "]")), "error: recursion limit exceeded");
  // Each opening part `{"a":` has 5 characters, so offset 127 * 5 = 635 lies just behind the last
  // one. Replacing 0 characters there inserts the missing innermost value.
  EXPECT_EQ(read_all(nested(127, "{\"a\":", "}").replace(127 * 5, 0, "1")),
            nested(127, "{\"a\":", "}").replace(127 * 5, 0, "1"));
  EXPECT_EQ(read_all(nested(128, "{\"a\":", "}").replace(128 * 5, 0, "1")),
            "error: recursion limit exceeded");
  // A limit of 128 (the pairing records) lets exactly one more level through.
  EXPECT_EQ(read_all(nested(128, "[", "]"), 128), nested(128, "[", "]"));
  EXPECT_EQ(read_all(nested(129, "[", "]"), 128), "error: recursion limit exceeded");
  // Containers side by side do not add up.
  std::string wide = "[" + nested(126, "[", "]") + "," + nested(126, "[", "]") + "]";
  // The outer array plus 126 levels reaches exactly 127, although the text holds 1 + 126 + 126 =
  // 253 containers. It passes only if leaving a container gives its level back.
  EXPECT_EQ(read_all(wide), wide);
}

// skip_value is not held to the nesting limit: 100000 levels are far beyond what the copying tests
// may open. It matters for unknown fields, whose content the caller steps over without reading it.
TEST(JsonReader, SkipsValuesOfAnyDepth) {
  const int depth = 100000;
  std::string deep;
  // Even levels are arrays and odd ones objects, so the outermost is an array and the innermost an
  // object around the string.
  for (int i = 0; i < depth; ++i) deep += i % 2 ? "{\"k\":" : "[";
  deep += "\"\\u00e9\"";
  // Counting down closes the innermost level first. With the same odd and even rule, each closing
  // character then matches its opening one.
  for (int i = depth - 1; i >= 0; --i) deep += i % 2 ? "}" : "]";

  std::string text = "{\"skip\":" + deep + ",\"keep\":7}";
  Reader reader(text);
  ASSERT_TRUE(reader.begin_object());
  // The first star unwraps the Result and the second the optional key.
  EXPECT_EQ(**reader.next_key(), "skip");
  ASSERT_TRUE(reader.skip_value());
  // Getting the next key here shows that the skip stopped exactly behind the deep value, neither
  // inside it nor past the comma.
  EXPECT_EQ(**reader.next_key(), "keep");
  EXPECT_EQ(*reader.read_u32(), 7u);
  EXPECT_FALSE(*reader.next_key());
  EXPECT_TRUE(reader.finish());

  // Skipping still checks every byte of what it skips.
  for (auto [in, error] : std::vector<std::pair<std::string, std::string>>{
           {deep.substr(0, deep.size() - 1), "EOF while parsing a list"},
           {std::string(depth, '['), "EOF while parsing a value"},
           {"[1,[2,]]", "trailing comma"},
           {"{\"a\":1,}", "trailing comma"},
           {"[{\"a\" 1}]", "expected `:`"},
           {"[{\"a\":1,2}]", "key must be a string"},
           {"{\"a\":[1}}", "expected `,` or `]`"},
           {"[\"\\ud800\"]", "unexpected end of hex escape"},
           {"[01]", "invalid number"},
           {"[\"\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string"},
           {"[tru]", "expected ident"},
       }) {
    Reader bad(in);
    // The text of opening brackets alone ends where a first element could stand, and skip_value
    // reports a missing value there, while read_all says `EOF while parsing a list` for a lone
    // `[`. Keep the two apart when sharing code between them.
    auto skipped = bad.skip_value();
    // The deep inputs run to about 400,000 characters, so a failure prints only the first 40.
    // ASSERT is needed because the next line reads an error that exists only if the skip failed.
    ASSERT_FALSE(skipped) << in.substr(0, 40);
    EXPECT_EQ(skipped.error().text(), error) << in.substr(0, 40);
  }
  Reader trailing("[1] 2");
  // Only the one value is checked; what follows it is left for finish to refuse.
  ASSERT_TRUE(trailing.skip_value());
  EXPECT_EQ(trailing.finish().error().text(), "trailing characters");
}

// These descriptions are the middle part of the `invalid type` refusals. Scalars are shown with
// their value and containers by kind alone. The value is parsed and printed anew, not copied from
// the text, so `2.50` is described as `2.5`.
TEST(JsonReader, DescribesTheNextValue) {
  for (auto [in, description] : std::vector<std::pair<std::string, std::string>>{
           {"\"Ack\"", "string \"Ack\""},
           // Quotation marks and controls stay escaped, so the refusal is one line.
           {R"("a\"b\\\n\u0001")", R"(string "a\"b\\\n\u{1}")"},
           {"{\"a\":1}", "map"},
           {"[1]", "sequence"},
           {"null", "null"},
           {"false", "boolean `false`"},
           {"5", "integer `5`"},
           {"-5", "integer `-5`"},
           {"2.50", "floating point `2.5`"},
       }) {
    Reader reader(in);
    EXPECT_EQ(reader.describe_next(), description) << in;
    // Describing consumes nothing.
    EXPECT_TRUE(reader.skip_value());
    EXPECT_TRUE(reader.finish());
  }
}

// ---- Record and variant helpers ----

struct Point {
  // The zeros never reach a caller as values: if x or y is missing, read_point returns the refusal
  // instead.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  // Stays empty both when the field is absent and when it is null, so the two cases print the same
  // `-`.
  std::optional<std::string> label;
};

std::string read_point(std::string_view text) {
  // The position in this table is the index handed to the callback and also the place of the field
  // in the array form, so the order here and the cases of the switch must change together. The
  // flag on `label` lets it be absent.
  static constexpr std::array<Field, 3> kFields = {Field{"x"}, Field{"y"}, Field{"label", true}};
  Reader reader(text);
  Point point;
  // read_record finds the field and the callback reads its value from the same reader. The calls
  // follow the order of the text, so for `{"label":"a","y":2,"x":1}` the indices are 2, 1, 0. The
  // callback has to consume exactly one value, or the record would go on from the wrong place.
  auto result = read_record(reader, "struct Point", kFields, 2, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        QM_TRY_ASSIGN(point.x, reader.read_u32());
        return {};
      }
      case 1: {
        QM_TRY_ASSIGN(point.y, reader.read_u32());
        return {};
      }
      default: {
        // read_null answers false and leaves the value unread if it is something other than null,
        // so read_string can still take it.
        QM_TRY_ASSIGN(bool null, reader.read_null());
        if (null) return {};
        QM_TRY_ASSIGN(point.label, reader.read_string());
        return {};
      }
    }
  });
  if (result) result = reader.finish();
  if (!result) return "error: " + result.error().text();
  return std::to_string(point.x) + "," + std::to_string(point.y) + "," + point.label.value_or("-");
}

// Unknown fields are skipped and may even repeat, but their content must be valid JSON. Known
// fields may come in any order, though only once. The first missing one in table order is named,
// so `{}` complains about `x`. In the array form the refusal counts what was sent, also beyond the
// last field: `[1,2,"a",4,[5]]` has length 5.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {R"({"x":1,"y":2})", "1,2,-"},
           {R"({"label":"a","y":2,"x":1})", "1,2,a"},
           {R"({"x":1,"y":2,"label":null})", "1,2,-"},
           {R"({"x":1,"note":{"deep":[1,{"a":null}],"n":-1e5},"y":2})", "1,2,-"},
           {R"({"x":1,"x":2,"y":3})", "error: duplicate field `x`"},
           {R"({"x":1,"note":1,"note":2,"y":3})", "1,3,-"},
           {R"({"x":1})", "error: missing field `y`"},
           {R"({})", "error: missing field `x`"},
           {R"({"x":1,"y":null})", "error: invalid type: null, expected u32"},
           {R"([1,2])", "1,2,-"},
           {R"([1,2,"a"])", "1,2,a"},
           {R"([1,2,null])", "1,2,-"},
           {R"([1])", "error: invalid length 1, expected struct Point with 3 elements"},
           {R"([])", "error: invalid length 0, expected struct Point with 3 elements"},
           {R"([1,2,"a",4,[5]])", "error: invalid length 5, expected struct Point with 3 elements"},
           {R"("x")", "error: invalid type: string \"x\", expected struct Point"},
           {R"(7)", "error: invalid type: integer `7`, expected struct Point"},
           {R"({"x":1,"y":2} {})", "error: trailing characters"},
           {R"({"x":1,"y":2,"z":[})", "error: expected value"},
       }) {
    EXPECT_EQ(read_point(in), out) << in;
  }
}

// A small enumeration: Hello carries a number, State a Point-like record, Pulse nothing.
std::string read_message(std::string_view text) {
  // variant.index is a position in this list, so the comparison with 2 below depends on the order
  // of the names.
  static constexpr std::array<std::string_view, 3> kNames = {"Hello", "State", "Pulse"};
  Reader reader(text);
  // The macros leave the enclosing function with an error Result, but read_message returns a
  // string. The lambda gives them a function of the right type to leave.
  auto run = [&]() -> Result<std::string> {
    QM_TRY_ASSIGN(Variant variant, read_variant_name(reader, kNames));
    std::string out(kNames[variant.index]);
    if (variant.index == 2) {
      if (variant.form == VariantForm::Object) {
        // `"Pulse"` and `{"Pulse":null}` mean the same. In the object form the null still stands
        // in the text and must be read before the closing brace; `{"Pulse":{}}` is refused here.
        QM_TRY(read_unit_value(reader, "unit variant"));
      }
    } else {
      // A bare name has no value behind it, so reading on would meet the end of the text. This
      // refusal names the real cause.
      if (variant.form == VariantForm::Bare) {
        return invalid_type("unit variant", "struct variant");
      }
      // Indices 0 and 1 share this path, and both take one unsigned number.
      QM_TRY_ASSIGN(std::uint64_t value, reader.read_u64());
      out += " " + std::to_string(value);
    }
    // The object form still has its closing brace to read, and this is where a second key is
    // refused. It must run before finish, which would otherwise take the brace for trailing text.
    if (variant.form == VariantForm::Object) QM_TRY(end_variant(reader));
    QM_TRY(reader.finish());
    return out;
  };
  auto result = run();
  return result ? *result : "error: " + result.error().text();
}

TEST(JsonRecord, ReadsVariants) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {R"("Pulse")", "Pulse"},
           {R"( {"Pulse" : null} )", "Pulse"},
           {R"({"Hello":4})", "Hello 4"},
           {R"({"Pulse":{}})", "error: invalid type: map, expected unit variant"},
           {R"("Hello")", "error: invalid type: unit variant, expected struct variant"},
           {R"("Ack")", "error: unknown variant `Ack`, expected one of `Hello`, `State`, `Pulse`"},
           {R"({"Ack":1})",
            "error: unknown variant `Ack`, expected one of `Hello`, `State`, `Pulse`"},
           {R"({"Hello":4,"State":5})",
            "error: unexpected second key `State`, expected map with a single key"},
           // A name from the peer cannot break the refusal's line.
           {R"("Ac\nk\u001b[2J")",
            "error: unknown variant `Ac\\nk\\u{1b}[2J`, expected one of `Hello`, `State`, `Pulse`"},
           {R"({"Hello":4,"St\r\nate":5})",
            "error: unexpected second key `St\\r\\nate`, expected map with a single key"},
           {R"({})", "error: invalid length 0, expected map with a single key"},
           {R"(5)", "error: invalid type: integer `5`, expected variant identifier"},
           {R"(["Pulse"])", "error: invalid type: sequence, expected variant identifier"},
           {R"("Pulse" x)", "error: trailing characters"},
       }) {
    EXPECT_EQ(read_message(in), out) << in;
  }
}

// The wording depends on how many names there are: one stands alone, two are joined by `or`, three
// use `one of` as in the table above, and an empty list gets its own sentence.
TEST(JsonRecord, UnknownVariantListsTheNames) {
  std::array<std::string_view, 2> two = {"code", "credential"};
  std::array<std::string_view, 1> one = {"X"};
  EXPECT_EQ(unknown_variant("y", two), "unknown variant `y`, expected `code` or `credential`");
  EXPECT_EQ(unknown_variant("y", one), "unknown variant `y`, expected `X`");
  EXPECT_EQ(unknown_variant("y", {}), "unknown variant `y`, there are no variants");
}

}  // namespace
}  // namespace qm::json
