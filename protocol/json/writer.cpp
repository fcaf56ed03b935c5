/*
 * Builds JSON text by appending straight to the caller's string, which must outlive the writer.
 * Value methods call before_value() first, which decides from after_key_ and the innermost frame
 * of open_ whether a comma and a new line are due. key() places a member's separators itself and
 * sets after_key_, so that the value adds none. The begin methods push a frame and close() pops
 * it, so calls must nest properly.
 */
#include "protocol/json/writer.hpp"

#include <charconv>

#include "protocol/json/number.hpp"
#include "protocol/json/utf8.hpp"
#include "protocol/result.hpp"

namespace qm::json {
namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  // to_chars writes no terminating zero, so the digits are exactly the bytes from buffer up to
  // end.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;  // 24 bytes hold any 64-bit integer
  out.append(buffer, end);
}

// Appends valid UTF-8 text as a JSON string.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the characters not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain characters are copied in runs. For a"b the quotation mark at index 1 flushes a, sets
    // run to 2 and adds its escape; the b is copied after the loop.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    int length = utf8::sequence_length(text, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int length = utf8::sequence_length(text, i);
    if (length > 0) {
      out.append(text, i, static_cast<std::size_t>(length));
      i += static_cast<std::size_t>(length);
    } else {
      out += "\xef\xbf\xbd";
      // The negative length says how many bytes one U+FFFD replaces. For e2 82 41 it is -2: both
      // bad bytes give one replacement, and the 41 is then read as an ordinary A.
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::newline_indent() {
  out_ += '\n';
  // The depth is the number of containers open now, so members of the outermost one get two
  // spaces.
  out_.append(2 * open_.size(), ' ');
}

void Writer::before_value() {
  // key() has already written the comma, indentation and colon; clearing the flag lets the next
  // key() or close() pass its assertion.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  Frame& frame = open_.back();
  QM_ASSERT(!frame.object);  // a member's value needs key() first
  if (frame.has_member) out_ += ',';
  frame.has_member = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::key(std::string_view name) {
  // A key is allowed only directly inside an object, and only once the previous key has received
  // its value.
  QM_ASSERT(!after_key_ && !open_.empty() && open_.back().object);
  Frame& frame = open_.back();
  if (frame.has_member) out_ += ',';
  frame.has_member = true;
  if (style_ == Style::Pretty) newline_indent();
  if (is_valid_utf8(name)) {
    append_escaped(out_, name);
  } else {
    append_escaped(out_, repair_utf8(name));
  }
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({true, false});
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back({false, false});
}

void Writer::close(bool object) {
  QM_ASSERT(!after_key_ && !open_.empty() && open_.back().object == object);
  bool had_members = open_.back().has_member;
  open_.pop_back();
  // The frame is popped first, so the bracket is indented one level less than the members. An
  // empty container gets no new line and stays {} or [].
  if (had_members && style_ == Style::Pretty) newline_indent();
  out_ += object ? '}' : ']';
}

void Writer::end_object() {
  close(true);
}
void Writer::end_array() {
  close(false);
}

void Writer::string(std::string_view text) {
  before_value();
  if (is_valid_utf8(text)) {
    append_escaped(out_, text);
  } else {
    append_escaped(out_, repair_utf8(text));
  }
}

void Writer::u64(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::i64(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::f64(double value) {
  before_value();
  std::optional<std::string> text = format_double(value);
  out_ += text ? *text : "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::raw(std::string_view json) {
  // Only the separator is added; the text keeps its own layout, even in pretty style.
  before_value();
  out_ += json;
}

}  // namespace qm::json
