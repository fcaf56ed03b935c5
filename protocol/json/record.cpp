/*
 * Builds the refusal texts shared by record and variant readers, and reads a variant's name in
 * either of its two JSON forms. After an object form the reader stands inside the object, so the
 * caller must read the value, with read_unit_value() if it should be null, and then call
 * end_variant() to consume the closing brace.
 */
#include "protocol/json/reader.hpp"

namespace qm::json {

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  // The name comes from the text being read, so it is escaped; the expected names are inserted as
  // they are.
  out += printable(name);
  out += "`, ";
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  // Two names read "expected `A` or `B`"; three or more read "expected one of `A`, `B`, `C`".
  if (names.size() == 2) {
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Error invalid_type(std::string_view found, std::string_view expecting) {
  return fail("invalid type: " + std::string(found) + ", expected " + std::string(expecting));
}

Error invalid_length(std::size_t length, std::string_view expecting) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expecting));
}

Error missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

Error duplicate_field(std::string_view name) {
  return fail("duplicate field `" + std::string(name) + "`");
}

Result<Variant> read_variant_name(Reader& reader, std::span<const std::string_view> names) {
  auto find = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail(unknown_variant(name, names));
  };
  QM_TRY_ASSIGN(Kind kind, reader.peek());
  if (kind == Kind::String) {
    QM_TRY_ASSIGN(std::string name, reader.read_string());
    QM_TRY_ASSIGN(std::size_t index, find(name));
    return Variant{index, VariantForm::Bare};
  }
  if (kind == Kind::Object) {
    QM_TRY(reader.begin_object());
    QM_TRY_ASSIGN(std::optional<std::string> name, reader.next_key());
    // An empty object has no name to look up: `{}` gives "invalid length 0, expected map with a
    // single key".
    if (!name) return invalid_length(0, "map with a single key");
    QM_TRY_ASSIGN(std::size_t index, find(*name));
    return Variant{index, VariantForm::Object};
  }
  // peek() consumed nothing, so describe_next() still sees the offending value.
  return invalid_type(reader.describe_next(), "variant identifier");
}

Result<void> end_variant(Reader& reader) {
  // No further key means next_key() has consumed the closing brace, which leaves the reader just
  // past the variant.
  QM_TRY_ASSIGN(std::optional<std::string> second, reader.next_key());
  if (second)
    return fail("unexpected second key `" + printable(*second) +
                "`, expected map with a single key");
  return {};
}

Result<void> read_unit_value(Reader& reader, std::string_view expecting) {
  QM_TRY_ASSIGN(bool null, reader.read_null());
  if (!null) return invalid_type(reader.describe_next(), expecting);
  return {};
}

}  // namespace qm::json
