#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.hpp"

namespace qm::json {

// The kinds of JSON value, as the next token shows them.
enum class Kind { Object, Array, String, Number, Bool, Null };

// The nesting limit of protocol messages: the message's own object counts as the first level.
inline constexpr int kProtocolDepth = 127;

// A strict pull reader over one whole JSON text (RFC 8259 syntax, strict UTF-8, no BOM).
// Values are read in document order with the calls below; any syntax or type error is an
// Error whose text names what was wrong. Skipped values are walked without recursion and
// do not count against the nesting limit.
//
// Objects:  begin_object(); while (auto key = next_key()) { ...read or skip value... }
//           next_key() returns nullopt once the closing brace has been consumed.
// Arrays:   begin_array(); while (next_element()) { ...read or skip value... }
//           next_element() returns false once the closing bracket has been consumed.
class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kProtocolDepth);

  // The kind of the next value, without consuming it. Fails on malformed input and at the
  // end of the text.
  Result<Kind> peek();

  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();
  Result<void> begin_array();
  Result<bool> next_element();

  // A value of another kind, or a number out of range, is refused ("invalid type: string
  // \"5\", expected u32", "invalid value: integer `-1`, expected u32") and left unread, so
  // it may still be read or skipped another way; malformed text is refused for its syntax.
  Result<std::string> read_string();
  Result<bool> read_bool();
  // Integers without sign, fraction or exponent, within range.
  Result<std::uint64_t> read_u64();
  Result<std::uint32_t> read_u32();
  // Any JSON number; integers convert to the nearest double, tiny magnitudes to zero, and
  // magnitudes beyond the largest double are refused ("number out of range").
  Result<double> read_f64();
  // Consumes a null and returns true; returns false and consumes nothing otherwise.
  Result<bool> read_null();
  // Skips one whole value of any kind and depth.
  Result<void> skip_value();

  // Only white space may follow the value just read: "trailing characters" otherwise.
  Result<void> finish();

  // A short description of the next value for refusals ("string \"Ack\"", "map", "null").
  std::string describe_next();

 private:
  struct Frame {
    char kind;        // '{' or '['
    bool has_member;  // a member or element was begun: the next one needs a comma
  };
  struct Number {
    std::string_view text;
    bool negative;
    bool integral;  // no fraction, no exponent
  };
  void skip_ws();
  Result<void> open(char kind);
  Result<void> scan_string(std::string* out);
  Result<Number> scan_number();
  Result<void> scan_literal(std::string_view word);
  Result<void> scan_scalar();
  Result<std::string> describe();
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  Error type_error(std::string_view expecting, bool integer_expected = false);

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
  std::vector<Frame> open_;
  // A value must come next: at the start, after a key, after next_element() said true.
  bool need_value_ = true;
};

// ---- Helpers for records and enumerations, shared by every reader in the program. ----

// What a record reader must know of one field.
struct Field {
  std::string_view name;
  // May be left out of the object form (optional fields and fields with a default).
  bool may_be_absent = false;
};

// Reads one record in object form (keys in any order, unknown keys skipped with their value,
// a repeated key refused with "duplicate field `{}`", a missing field refused with "missing
// field `{}`") or in array form (values in declaration order; fewer than `min_elements` or
// more than fields.size() refused with "invalid length {}, expected {} with {} elements").
// `expecting` names the record: "struct FrameHeader", "struct variant ViewerMessage::View".
// `read_field(index)` reads the value of fields[index] from the reader.
template <class ReadField>
Result<void> read_record(Reader& reader, std::string_view expecting, std::span<const Field> fields,
                         std::size_t min_elements, ReadField&& read_field);

// How a variant stood in the text.
enum class VariantForm {
  Bare,    // "Name"
  Object,  // {"Name": value}; the reader now stands at the value
};

struct Variant {
  std::size_t index;  // into the names given
  VariantForm form;
};

// Reads a variant's name, given either as a bare string or as the single key of an object.
// A name not among `names` is refused with "unknown variant `{}`, expected {}" where the
// expectation lists the names (one of `A`, `B`, ...). A name given as neither a string nor
// an object is refused as "invalid type: ..., expected variant identifier".
Result<Variant> read_variant_name(Reader& reader, std::span<const std::string_view> names);

// After the value of an object-form variant: the object must close here (a second key is
// refused).
Result<void> end_variant(Reader& reader);

// For a field-less variant given in object form: its value must be null.
Result<void> read_unit_value(Reader& reader, std::string_view expecting);

// Text from a peer as a refusal shows it: quotation marks, backslashes and control characters
// escaped, so that the refusal stays one readable line.
std::string printable(std::string_view text);

// "unknown variant `x`, expected one of `A`, `B`" and the other texts the helpers share,
// for readers that build their own refusals.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error invalid_type(std::string_view found, std::string_view expecting);
Error invalid_length(std::size_t length, std::string_view expecting);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

}  // namespace qm::json

#include "protocol/json/record.inl"
