/*
 * Writes list fields and reads the common kinds of field value for message records. The writers
 * emit the key together with its value, while the readers expect the key to be consumed already
 * and start at the value. A refusal from the JSON reader is passed on to the caller.
 */
#include "protocol/message_fields.hpp"

namespace qm::fields {

void write(json::Writer& w, std::string_view name, const std::vector<std::string>& texts) {
  w.key(name);
  w.begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
}

void write(json::Writer& w, std::string_view name, const std::vector<SocketAddress>& addresses) {
  w.key(name);
  w.begin_array();
  for (const SocketAddress& address : addresses) w.string(address.to_string());
  w.end_array();
}

Result<void> read(json::Reader& r, std::optional<std::string>& out) {
  QM_TRY_ASSIGN(bool null, r.read_null());
  // A null is consumed and clears any earlier value; anything else is left unread for
  // read_string() to accept or refuse.
  if (null) {
    out.reset();
    return {};
  }
  QM_TRY_ASSIGN(out, r.read_string());
  return {};
}

Result<void> read(json::Reader& r, std::string& out) {
  QM_TRY_ASSIGN(out, r.read_string());
  return {};
}

Result<void> read(json::Reader& r, std::vector<std::string>& out) {
  return read_list(r, out, [&](std::string& text) { return read(r, text); });
}

Result<void> read(json::Reader& r, std::vector<SocketAddress>& out) {
  return read_list(r, out, [&](SocketAddress& address) -> Result<void> {
    QM_TRY_ASSIGN(json::Kind kind, r.peek());
    // The kind is checked first so that a refusal names a socket address as the expected type, not
    // just a string.
    if (kind != json::Kind::String) return json::invalid_type(r.describe_next(), "socket address");
    QM_TRY_ASSIGN(std::string text, r.read_string());
    QM_TRY_ASSIGN(address, SocketAddress::parse(text));
    return {};
  });
}

Result<std::size_t> read_unit_enum(json::Reader& r, std::span<const std::string_view> names) {
  QM_TRY_ASSIGN(json::Variant variant, json::read_variant_name(r, names));
  // A bare "A" is complete already, but {"A": null} still has its null and closing brace to
  // consume.
  if (variant.form == json::VariantForm::Object) {
    QM_TRY(json::read_unit_value(r, "unit variant"));
    QM_TRY(json::end_variant(r));
  }
  return variant.index;
}

Error bare_variant(std::string_view expecting) {
  return json::invalid_type("unit variant", expecting);
}

}  // namespace qm::fields
