/*
 * A pull reader over one JSON text: the caller asks for the values it expects, in the order they
 * stand. need_value_ says whether a value is due at pos_: next_key and next_element set it, and a
 * successful read, skip or opening of a container clears it. open_ holds the containers entered so
 * far, and next_key or next_element pops one on meeting its closing bracket. The scan functions
 * check syntax and move pos_, while the read functions add the type check and the bookkeeping.
 * Refusals of a wrong type go back to the start of the value to describe it.
 */
#include "protocol/json/reader.hpp"

#include <charconv>
#include <limits>

#include "protocol/ascii.hpp"
#include "protocol/json/number.hpp"
#include "protocol/json/utf8.hpp"

namespace qm::json {
namespace {

// JSON's four white-space characters; isspace would also take vertical tab and form feed.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
using ascii::is_digit;

using ascii::hex_value;

// Appends one code point as UTF-8 in one to four bytes: U+00E9 becomes c3 a9, U+20AC becomes e2 82
// ac. Surrogates have to be dealt with before, as scan_string does.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The text in quotation marks for a refusal.
std::string quoted(std::string_view text) {
  return "\"" + printable(text) + "\"";
}

}  // namespace

// Makes text fit for a one-line message by escaping quotation marks, backslashes and control
// characters. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u{";
      if (byte >= 0x10) out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

Reader::Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {
  // open() casts the limit to size_t, where a negative one would turn into a huge allowance.
  QM_ASSERT(max_depth >= 1);
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Judges the value by its first character and consumes nothing but white space, so it can be
// called repeatedly. "tru" still counts as Bool here; the scan that follows refuses it.
Result<Kind> Reader::peek() {
  QM_ASSERT(need_value_);
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  char c = text_[pos_];
  switch (c) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      return fail("expected value");
  }
}

Result<void> Reader::open(char kind) {
  QM_TRY_ASSIGN(Kind next, peek());
  if (next != (kind == '{' ? Kind::Object : Kind::Array)) {
    return type_error(kind == '{' ? "a map" : "a sequence");
  }
  // Checked before the bracket is consumed. With a limit of 1, `[` opens while open_ is empty, and
  // a second `[` inside it is refused.
  if (open_.size() >= static_cast<std::size_t>(max_depth_)) {
    return fail("recursion limit exceeded");
  }
  ++pos_;
  open_.push_back({kind, false});
  // What comes next is a key, an element or the closing bracket, so a direct read has to wait for
  // next_key or next_element.
  need_value_ = false;
  return {};
}

Result<void> Reader::begin_object() {
  return open('{');
}
Result<void> Reader::begin_array() {
  return open('[');
}

// Returns the next key with the reader placed before its value, or an empty optional once the
// object has closed. The value must be read or skipped before the next call, which the assertion
// enforces.
Result<std::optional<std::string>> Reader::next_key() {
  QM_ASSERT(!need_value_ && !open_.empty() && open_.back().kind == '{');
  Frame& frame = open_.back();
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    // need_value_ is already false here, which marks the object itself as a finished value of its
    // parent.
    open_.pop_back();
    return std::optional<std::string>();
  }
  if (frame.has_member) {
    if (c != ',') return fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object");
    c = text_[pos_];
    // After a comma a member has to follow, so `{"a":1,}` is refused here, while `{}` ended above.
    if (c == '}') return fail("trailing comma");
  }
  if (c != '"') return fail("key must be a string");
  std::string key;
  QM_TRY(scan_string(&key));
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (text_[pos_] != ':') return fail("expected `:`");
  ++pos_;
  frame.has_member = true;
  need_value_ = true;
  return std::optional<std::string>(std::move(key));
}

Result<bool> Reader::next_element() {
  QM_ASSERT(!need_value_ && !open_.empty() && open_.back().kind == '[');
  Frame& frame = open_.back();
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing a list");
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (frame.has_member) {
    if (c != ',') return fail("expected `,` or `]`");
    ++pos_;
    skip_ws();
    // If the text ends after the comma this still returns true, and the caller's next peek reports
    // the end. In the same way `[,` is left for peek to refuse.
    if (pos_ < text_.size() && text_[pos_] == ']') return fail("trailing comma");
  }
  frame.has_member = true;
  need_value_ = true;
  return true;
}

// Reads the string at pos_ (which holds its opening quotation mark), checking every byte;
// the text goes to `out` when given.
Result<void> Reader::scan_string(std::string* out) {
  // Steps over the opening quotation mark, which the callers have already seen.
  ++pos_;
  const std::size_t size = text_.size();
  while (true) {
    // Copy runs of plain characters at once.
    std::size_t start = pos_;
    while (pos_ < size) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // These three end a run: the closing mark, an escape, or a raw control character, which is
      // refused further down.
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      int length = utf8::sequence_length(text_, pos_);
      if (length < 0) {
        // A sequence cut off by the end of the text is an unfinished string.
        if (pos_ - length >= size) return fail("EOF while parsing a string");
        return fail("invalid unicode code point");
      }
      pos_ += static_cast<std::size_t>(length);
    }
    // Append the run before looking at what ended it, so that the text keeps its order.
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
    if (pos_ >= size) return fail("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= size) return fail("EOF while parsing a string");
    char escape = text_[pos_++];
    char plain = 0;
    switch (escape) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return fail("invalid escape");
    }
    if (escape != 'u') {
      if (out != nullptr) *out += plain;
      continue;
    }
    // Reads four hex digits in either case and moves pos_ past them. It serves both halves of a
    // surrogate pair.
    auto hex4 = [&]() -> Result<std::uint32_t> {
      if (pos_ + 4 > size) {
        // Any character that is not a hex digit fails first.
        for (std::size_t i = pos_; i < size; ++i) {
          if (hex_value(text_[i]) < 0) return fail("invalid escape");
        }
        return fail("EOF while parsing a string");
      }
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        int digit = hex_value(text_[pos_ + i]);
        if (digit < 0) return fail("invalid escape");
        value = value << 4 | static_cast<std::uint32_t>(digit);
      }
      pos_ += 4;
      return value;
    };
    QM_TRY_ASSIGN(std::uint32_t cp, hex4());
    // A low surrogate has no meaning unless a high one came just before, and that case is consumed
    // together with its high half below.
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (pos_ + 2 > size) {
        // At most one character is left. Nothing or a lone backslash could still have become the
        // second escape, so the text counts as cut off; another character could not.
        if (pos_ >= size || text_[pos_] == '\\') return fail("EOF while parsing a string");
        return fail("unexpected end of hex escape");
      }
      if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return fail("unexpected end of hex escape");
      }
      pos_ += 2;
      QM_TRY_ASSIGN(std::uint32_t low, hex4());
      if (low < 0xdc00 || low > 0xdfff) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    if (out != nullptr) append_code_point(*out, cp);
  }
}

// Checks the JSON number grammar without converting, and returns the token with its sign and
// whether it is a plain integer. pos_ must lie inside the text. What follows is not examined: for
// `12x` the token is `12`, and the next step meets the `x`.
Result<Reader::Number> Reader::scan_number() {
  const std::size_t size = text_.size();
  std::size_t start = pos_;
  Number number{{}, false, true};
  // Takes a run of at least one digit, which is what refuses `-`, `1.` and `1e`.
  auto digits = [&]() -> Result<void> {
    if (pos_ >= size) return fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  if (pos_ < size && text_[pos_] == '0') {
    ++pos_;
    // A leading zero has to stand alone: `0` and `0.5` pass, `01` does not.
    if (pos_ < size && is_digit(text_[pos_])) return fail("invalid number");
  } else {
    QM_TRY(digits());
  }
  if (pos_ < size && text_[pos_] == '.') {
    // A fraction or an exponent rules out an integer even for a whole value, so the unsigned
    // readers refuse `1.0` and `1e3`.
    number.integral = false;
    ++pos_;
    QM_TRY(digits());
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integral = false;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    QM_TRY(digits());
  }
  number.text = text_.substr(start, pos_ - start);
  return number;
}

// Goes character by character to tell a text that ends early, such as `tru`, from a wrong word,
// such as `trap`.
Result<void> Reader::scan_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != expected) return fail("expected ident");
    ++pos_;
  }
  return {};
}

// Reads one string, number or literal at pos_ (white space already skipped).
Result<void> Reader::scan_scalar() {
  switch (text_[pos_]) {
    case '"':
      return scan_string(nullptr);
    case 't':
      return scan_literal("true");
    case 'f':
      return scan_literal("false");
    case 'n':
      return scan_literal("null");
    default: {
      QM_TRY(scan_number());
      return {};
    }
  }
}

Result<std::string> Reader::read_string() {
  QM_TRY_ASSIGN(Kind kind, peek());
  if (kind != Kind::String) return type_error("a string");
  std::string text;
  QM_TRY(scan_string(&text));
  need_value_ = false;
  return text;
}

Result<bool> Reader::read_bool() {
  QM_TRY_ASSIGN(Kind kind, peek());
  if (kind != Kind::Bool) return type_error("a boolean");
  // The first letter settles which word must follow, since peek gives Bool for `t` and `f` alone.
  bool value = text_[pos_] == 't';
  QM_TRY(scan_literal(value ? "true" : "false"));
  need_value_ = false;
  return value;
}

Result<bool> Reader::read_null() {
  QM_TRY_ASSIGN(Kind kind, peek());
  // need_value_ stays set, so the caller can go on to read the value as another type. This is how
  // optional members are read.
  if (kind != Kind::Null) return false;
  QM_TRY(scan_literal("null"));
  need_value_ = false;
  return true;
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  QM_TRY_ASSIGN(Kind kind, peek());
  if (kind != Kind::Number) return type_error(expecting);
  // Kept because scan_number moves pos_, and type_error has to describe the number from its
  // beginning.
  std::size_t start = pos_;
  Result<Number> scanned = scan_number();
  if (!scanned) {
    pos_ = start;
    return std::move(scanned).error();
  }
  const Number& number = *scanned;
  if (number.integral && !number.negative) {
    std::uint64_t value = 0;
    auto [end, error] =
        std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    (void)end;
    // from_chars reports what does not fit in 64 bits, and `max` narrows the range further. For
    // read_u32, 4294967295 passes, while 4294967296 is refused as an invalid value.
    if (error == std::errc() && value <= max) {
      need_value_ = false;
      return value;
    }
  }
  pos_ = start;
  return type_error(expecting, true);
}

Result<std::uint64_t> Reader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> Reader::read_u32() {
  QM_TRY_ASSIGN(std::uint64_t value,
                read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The cast loses nothing, as read_unsigned has kept the value within 32 bits.
  return static_cast<std::uint32_t>(value);
}

Result<double> Reader::read_f64() {
  QM_TRY_ASSIGN(Kind kind, peek());
  if (kind != Kind::Number) return type_error("f64");
  std::size_t start = pos_;
  QM_TRY_ASSIGN(Number number, scan_number());
  std::optional<double> value = parse_double(number.text);
  // Only a magnitude too large for a double is refused; one too small has become zero. Integer
  // tokens are accepted too, so `3` reads as 3.0.
  if (!value) {
    pos_ = start;
    return fail("number out of range");
  }
  need_value_ = false;
  return *value;
}

// Walks one value of any depth with a stack of its own, so that neither our call stack nor
// the nesting limit bounds what may be skipped.
Result<void> Reader::skip_value() {
  QM_ASSERT(need_value_);
  // For `[1,{"a":[]}]` the stack grows to `[` and then `[{`; the empty array is never pushed, and
  // the two closing brackets empty it again.
  std::string stack;  // '{' or '[' per container open inside the skipped value
  const std::size_t size = text_.size();
  while (true) {
    // A value begins here.
    skip_ws();
    if (pos_ >= size) return fail("EOF while parsing a value");
    char c = text_[pos_];
    bool begun_container = false;
    if (c == '{' || c == '[') {
      ++pos_;
      skip_ws();
      char close = c == '{' ? '}' : ']';
      // An empty container is a complete value, so it goes straight to the closing step below.
      if (pos_ < size && text_[pos_] == close) {
        ++pos_;
      } else if (c == '[') {
        stack += '[';
        begun_container = true;
      } else {
        if (pos_ >= size) return fail("EOF while parsing an object");
        if (text_[pos_] != '"') return fail("key must be a string");
        // An object's first key is taken here, because the outer loop expects to stand before a
        // value.
        QM_TRY(scan_string(nullptr));
        skip_ws();
        if (pos_ >= size) return fail("EOF while parsing an object");
        if (text_[pos_] != ':') return fail("expected `:`");
        ++pos_;
        stack += '{';
        begun_container = true;
      }
    } else {
      QM_TRY(peek());  // refuses what cannot begin a value
      QM_TRY(scan_scalar());
    }
    // The new container's first value comes next; there is nothing to close yet.
    if (begun_container) continue;
    // A value ended: close what ends here, or step to the next member or element.
    bool next = false;
    while (!stack.empty() && !next) {
      skip_ws();
      bool object = stack.back() == '{';
      if (pos_ >= size)
        return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
      c = text_[pos_];
      if (c == (object ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        // The container just closed was itself a value, so look again at what follows it in its
        // parent.
        continue;
      }
      if (c != ',') return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ < size && text_[pos_] == (object ? '}' : ']')) return fail("trailing comma");
      if (object) {
        if (pos_ >= size) return fail("EOF while parsing an object");
        if (text_[pos_] != '"') return fail("key must be a string");
        QM_TRY(scan_string(nullptr));
        skip_ws();
        if (pos_ >= size) return fail("EOF while parsing an object");
        if (text_[pos_] != ':') return fail("expected `:`");
        ++pos_;
      }
      next = true;
    }
    // The stack is empty and no member or element follows, so the skipped value has ended. What
    // comes after it is left for the caller.
    if (!next) break;
  }
  need_value_ = false;
  return {};
}

Result<void> Reader::finish() {
  // Call this after the one top-level value has been read completely, with its containers closed.
  QM_ASSERT(open_.empty() && !need_value_);
  skip_ws();
  if (pos_ < text_.size()) return fail("trailing characters");
  return {};
}

// Names the value ahead for a refusal. Containers are named by kind without looking inside, while
// scalars are scanned, so a malformed one yields its syntax error. need_value_ stays set, but some
// failures leave pos_ moved, so both callers restore it.
Result<std::string> Reader::describe() {
  QM_TRY_ASSIGN(Kind kind, peek());
  std::size_t start = pos_;
  switch (kind) {
    case Kind::Object:
      return std::string("map");
    case Kind::Array:
      return std::string("sequence");
    case Kind::Null:
      QM_TRY(scan_literal("null"));
      pos_ = start;
      return std::string("null");
    case Kind::Bool: {
      bool value = text_[pos_] == 't';
      QM_TRY(scan_literal(value ? "true" : "false"));
      pos_ = start;
      return std::string(value ? "boolean `true`" : "boolean `false`");
    }
    case Kind::String: {
      std::string text;
      Result<void> scanned = scan_string(&text);
      pos_ = start;
      if (!scanned) return std::move(scanned).error();
      return "string " + quoted(text);
    }
    case Kind::Number:
      break;
  }
  Result<Number> scanned = scan_number();
  pos_ = start;
  if (!scanned) return std::move(scanned).error();
  const Number& number = *scanned;
  if (number.integral) {
    // Integers within 64 bits are named as integers, others as the double they read as.
    if (!number.negative) {
      std::uint64_t value = 0;
      auto [end, error] =
          std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
      (void)end;
      if (error == std::errc()) return "integer `" + std::to_string(value) + "`";
    } else {
      std::int64_t value = 0;
      auto [end, error] =
          std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
      (void)end;
      // `-0` is left to the double below and named `-0.0`, as an integer zero would lose its sign.
      if (error == std::errc() && value != 0) return "integer `" + std::to_string(value) + "`";
    }
  }
  std::optional<double> value = parse_double(number.text);
  if (!value) return fail("number out of range");
  return "floating point `" + format_double(*value).value_or(std::string(number.text)) + "`";
}

// For callers that word their own refusal, as read_key_json does. It yields a text in any case: if
// the value is malformed, the message of that error.
std::string Reader::describe_next() {
  if (!need_value_) return "no value";
  std::size_t start = pos_;
  Result<std::string> description = describe();
  pos_ = start;
  if (!description) return description.error().message();
  return *description;
}

// The refusal of a value of the wrong kind. A malformed value is refused for its syntax
// instead, as that is the real fault.
Error Reader::type_error(std::string_view expecting, bool integer_expected) {
  std::size_t start = pos_;
  Result<std::string> description = describe();
  pos_ = start;
  if (!description) return std::move(description).error();
  // An integer where an integer belongs, but out of range, is a wrong value, not a wrong type.
  bool value = integer_expected && description->rfind("integer ", 0) == 0;
  // Where u32 is expected, `-5` gives "invalid value: integer `-5`, expected u32" and `1.5` gives
  // "invalid type: floating point `1.5`, expected u32".
  return fail(std::string(value ? "invalid value: " : "invalid type: ") + *description +
              ", expected " + std::string(expecting));
}

}  // namespace qm::json
