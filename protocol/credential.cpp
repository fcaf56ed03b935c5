/*
 * Reads and writes the pairing records as JSON, either as whole texts or as values inside a larger
 * document. to_json runs write_json over a new string; from_json runs read_json into a local
 * record and returns it once the whole text has been accepted. A key travels as an array of
 * numbers, and read_key_json holds it to 32 elements of byte range.
 */
#include "protocol/credential.hpp"

#include <array>

#include "protocol/message_fields.hpp"

namespace qm {
namespace {

// Nesting allowed in a whole text read as one of these records.
constexpr int kDepth = 128;

}  // namespace

// Bytes are stored as they are read, so after a failure `key` may hold part of the new key and
// must not be used.
Result<void> read_key_json(json::Reader& r, std::array<std::uint8_t, 32>& key) {
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  // Checked ahead of begin_array, whose own refusal would say just "a sequence". peek has consumed
  // nothing but white space, so describe_next can still name the value found.
  if (kind != json::Kind::Array)
    return json::invalid_type(r.describe_next(), "an array of 32 bytes");
  QM_TRY(r.begin_array());
  std::size_t count = 0;
  while (true) {
    QM_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    if (count < key.size()) {
      QM_TRY_ASSIGN(std::uint64_t value, r.read_u64());
      // Has to come before the cast, which would wrap 256 to 0.
      if (value > 255) {
        return fail("invalid value: integer `" + std::to_string(value) + "`, expected u8");
      }
      key[count] = static_cast<std::uint8_t>(value);
    } else {
      // Walk the rest only to say how long the array was.
      QM_TRY(r.skip_value());
    }
    ++count;
  }
  // With 33 elements the first 32 are stored, the last is stepped over and the refusal reports 33.
  // With 31 the loop ends early and the same check refuses them.
  if (count != key.size()) return json::invalid_length(count, "an array of length 32");
  return {};
}

void write_key_json(json::Writer& w, const std::array<std::uint8_t, 32>& key) {
  w.begin_array();
  for (std::uint8_t byte : key) w.u64(byte);
  w.end_array();
}

void write_json(json::Writer& w, const Credential& credential) {
  w.begin_object();
  fields::write(w, "id", credential.id);
  w.key("key");
  w.begin_array();
  for (std::uint8_t byte : credential.key) w.u64(byte);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const Introduction& introduction) {
  w.begin_object();
  fields::write(w, "viewer_name", introduction.viewer_name);
  w.end_object();
}

Result<void> read_json(json::Reader& r, Credential& out) {
  static constexpr std::array<json::Field, 2> kFields{{{"id"}, {"key"}}};
  out = Credential{};
  return json::read_record(r, "struct Credential", kFields, 2,
                           [&](std::size_t index) -> Result<void> {
                             if (index == 0) return fields::read(r, out.id);
                             return read_key_json(r, out.key);
                           });
}

Result<void> read_json(json::Reader& r, Introduction& out) {
  static constexpr std::array<json::Field, 1> kFields{{{"viewer_name"}}};
  out = Introduction{};
  return json::read_record(r, "struct Introduction", kFields, 1,
                           [&](std::size_t) { return fields::read(r, out.viewer_name); });
}

std::string Credential::to_json() const {
  std::string out;
  json::Writer writer(out);
  write_json(writer, *this);
  return out;
}

Result<Credential> Credential::from_json(std::string_view text) {
  Credential credential;
  QM_TRY(
      fields::read_whole(text, kDepth, [&](json::Reader& r) { return read_json(r, credential); }));
  return credential;
}

std::string Introduction::to_json() const {
  std::string out;
  json::Writer writer(out);
  write_json(writer, *this);
  return out;
}

Result<Introduction> Introduction::from_json(std::string_view text) {
  Introduction introduction;
  QM_TRY(fields::read_whole(text, kDepth,
                            [&](json::Reader& r) { return read_json(r, introduction); }));
  return introduction;
}

}  // namespace qm
