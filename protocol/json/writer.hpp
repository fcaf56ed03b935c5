#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {

// Appends JSON text to a string. Compact by default (no white space at all); pretty writes
// two-space indentation, one member or element per line, "key": value, empty containers as
// {} and [], and no newline after the last character (the settings files' form).
// Separators are placed automatically: call key() before each member's value.
class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(std::string& out, Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  // Text that is not valid UTF-8 is repaired (each bad sequence becomes U+FFFD) first.
  // Escapes: \" \\ \b \t \n \f \r, other controls as \u00xx (lower-case hex), nothing else.
  void string(std::string_view text);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Shortest form that reads back the same; integral values keep ".0"; not finite: null.
  void f64(double value);
  void boolean(bool value);
  void null();
  // A value already written as JSON text elsewhere (must be a complete value).
  void raw(std::string_view json);

 private:
  struct Frame {
    bool object;
    bool has_member;
  };
  void before_value();
  void newline_indent();
  void close(bool object);
  std::string& out_;
  Style style_;
  std::vector<Frame> open_;
  bool after_key_ = false;
};

// Repairs text that is not valid UTF-8: each maximal bad subpart becomes U+FFFD.
std::string repair_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace qm::json
