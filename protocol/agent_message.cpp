/*
 * Turns agent messages into bytes and back: a four-byte big-endian length, a JSON header of that
 * length, then the raw payload. In the header a message is tagged with its variant's name, either
 * as a bare string or as an object whose one key is the name. `encode` visits the variant and
 * picks a `write_fields` overload by type; `decode` looks the name up, and `read_variant` walks
 * from that index to the matching type and its `read_fields`. Writers and readers share the name
 * tables, but each spells its field names itself, so the two sides must be changed together.
 */
#include "protocol/agent_message.hpp"

#include <array>
#include <limits>

#include "protocol/message_fields.hpp"

namespace qm {
namespace {

// Indexed by the variant's own index when writing and searched for that index when reading, so the
// order must be that of the alternatives in `AgentMessage::Value`. Swapping two names here would
// send one message under the other's name.
constexpr std::array<std::string_view, 10> kVariants{"Hello",  "State", "Clipboard", "Frame",
                                                     "Sound",  "File",  "NoFile",    "FileGot",
                                                     "Direct", "Pulse"};
// Indexed by the numeric value of `Encoding` and cast back from the index on reading, so the order
// must follow the enumerators: value 1 is written as "H264".
constexpr std::array<std::string_view, 2> kEncodings{"Jpeg", "H264"};

// The struct inside writes its own braces, so this overload and the ones for State and Frame open
// no object. The overloads that list their fields here must open and close one.
void write_fields(json::Writer& w, const AgentMessage::Hello& m) {
  write_json(w, m.hello);
}
void write_fields(json::Writer& w, const AgentMessage::State& m) {
  write_json(w, m.state);
}
void write_fields(json::Writer& w, const AgentMessage::Frame& m) {
  write_json(w, m.header);
}
void write_fields(json::Writer& w, const AgentMessage::Clipboard& m) {
  w.begin_object();
  fields::write(w, "text", m.text);
  fields::write_u64(w, "files", m.files);
  w.end_object();
}
void write_fields(json::Writer& w, const AgentMessage::File& m) {
  w.begin_object();
  fields::write_u64(w, "id", m.id);
  fields::write(w, "name", m.name);
  fields::write_u64(w, "size", m.size);
  fields::write_u64(w, "offset", m.offset);
  w.end_object();
}
void write_fields(json::Writer& w, const AgentMessage::NoFile& m) {
  w.begin_object();
  fields::write(w, "why", m.why);
  w.end_object();
}
void write_fields(json::Writer& w, const AgentMessage::FileGot& m) {
  w.begin_object();
  fields::write_u64(w, "id", m.id);
  fields::write_u64(w, "upto", m.upto);
  fields::write(w, "error", m.error);
  w.end_object();
}
void write_fields(json::Writer& w, const AgentMessage::Direct& m) {
  w.begin_object();
  fields::write(w, "candidates", m.candidates);
  w.end_object();
}

// Mirrors the writer: the inner struct's reader takes the whole object, so nothing is read around
// it here.
Result<void> read_fields(json::Reader& r, AgentMessage::Hello& m) {
  return read_json(r, m.hello);
}
Result<void> read_fields(json::Reader& r, AgentMessage::State& m) {
  return read_json(r, m.state);
}
Result<void> read_fields(json::Reader& r, AgentMessage::Frame& m) {
  return read_json(r, m.header);
}
Result<void> read_fields(json::Reader& r, AgentMessage::Clipboard& m) {
  static constexpr std::array<json::Field, 2> kFields{{{"text", true}, {"files", true}}};
  // The callback gets the position of the field in `kFields`, whatever order the keys have in the
  // text, and must read exactly that field's value from `r`.
  return json::read_record(r, "struct variant AgentMessage::Clipboard", kFields, 1,
                           [&](std::size_t index) -> Result<void> {
                             if (index == 0) return fields::read(r, m.text);
                             return fields::assign(m.files, r.read_u32());
                           });
}
Result<void> read_fields(json::Reader& r, AgentMessage::File& m) {
  // The order of this table gives the case numbers below: "id" is 0 and "offset" is 3, which lands
  // in the default. A field added at the end needs a case of its own, or its value would be read
  // into `offset`.
  static constexpr std::array<json::Field, 4> kFields{{{"id"}, {"name"}, {"size"}, {"offset"}}};
  return json::read_record(r, "struct variant AgentMessage::File", kFields, kFields.size(),
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return fields::assign(m.id, r.read_u64());
                               case 1:
                                 return fields::read(r, m.name);
                               case 2:
                                 return fields::assign(m.size, r.read_u64());
                               default:
                                 return fields::assign(m.offset, r.read_u64());
                             }
                           });
}
Result<void> read_fields(json::Reader& r, AgentMessage::NoFile& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"why"}}};
  // With a single field in the table the index can only be 0, so it is ignored.
  return json::read_record(r, "struct variant AgentMessage::NoFile", kFields, kFields.size(),
                           [&](std::size_t) { return fields::read(r, m.why); });
}
Result<void> read_fields(json::Reader& r, AgentMessage::FileGot& m) {
  static constexpr std::array<json::Field, 3> kFields{{{"id"}, {"upto"}, {"error", true}}};
  return json::read_record(r, "struct variant AgentMessage::FileGot", kFields, kFields.size(),
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return fields::assign(m.id, r.read_u64());
                               case 1:
                                 return fields::assign(m.upto, r.read_u64());
                               default:
                                 return fields::read(r, m.error);
                             }
                           });
}
Result<void> read_fields(json::Reader& r, AgentMessage::Direct& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"candidates"}}};
  return json::read_record(r, "struct variant AgentMessage::Direct", kFields, kFields.size(),
                           [&](std::size_t) { return fields::read(r, m.candidates); });
}

// The variants that carry nothing.
template <class T>
constexpr bool kIsUnit =
    std::is_same_v<T, AgentMessage::Sound> || std::is_same_v<T, AgentMessage::Pulse>;

// Builds the variant at `index` and reads its fields (object form) or checks its bare name.
template <std::size_t I = 0>
Result<void> read_variant(json::Reader& r, const json::Variant& variant, AgentMessage& out) {
  // Turns the run-time index into a compile-time type by trying one alternative after another: for
  // "Frame", index 3, the calls for 0, 1 and 2 pass it on and the one for 3 reads the fields. The
  // `if constexpr` ends the recursion, since asking for an alternative past the last one wouldn't
  // compile.
  if constexpr (I < std::variant_size_v<AgentMessage::Value>) {
    if (variant.index != I) return read_variant<I + 1>(r, variant, out);
    using T = std::variant_alternative_t<I, AgentMessage::Value>;
    // Starts from empty values, so a field that the reader never assigns has a defined content.
    T value{};
    if constexpr (kIsUnit<T>) {
      // A variant without fields is accepted in both forms. As a bare string nothing is left to
      // read, but in the object form the value after the key must still be consumed.
      if (variant.form == json::VariantForm::Object)
        QM_TRY(json::read_unit_value(r, "unit variant"));
    } else {
      // A bare name can't carry the fields this variant needs, so it is refused before any are
      // read.
      if (variant.form == json::VariantForm::Bare) return fields::bare_variant("struct variant");
      QM_TRY(read_fields(r, value));
    }
    // The value has been read but the object around it is still open; it is closed here before the
    // message counts as read.
    if (variant.form == json::VariantForm::Object) QM_TRY(json::end_variant(r));
    // Assigned last, so a failure in the fields or the closing brace leaves `out.value` as it was.
    out.value = std::move(value);
    return {};
  } else {
    // Reached only if the name table yields an index with no alternative, that is when `kVariants`
    // is longer than the variant.
    QM_ASSERT(false);
    return {};
  }
}

}  // namespace

void write_json(json::Writer& w, const Hello& hello) {
  w.begin_object();
  fields::write_u64(w, "protocol_version", hello.protocol_version);
  fields::write(w, "machine_name", hello.machine_name);
  fields::write(w, "os", hello.os);
  w.end_object();
}

void write_json(json::Writer& w, const Strip& strip) {
  w.begin_object();
  fields::write_u64(w, "y", strip.y);
  fields::write_u64(w, "height", strip.height);
  fields::write_u64(w, "len", strip.len);
  w.end_object();
}

void write_json(json::Writer& w, const FrameHeader& header) {
  w.begin_object();
  fields::write_u64(w, "seq", header.seq);
  fields::write_u64(w, "width", header.width);
  fields::write_u64(w, "height", header.height);
  w.key("encoding");
  // Precondition: `encoding` holds one of the values the table covers, 0 or 1, as the lookup
  // itself checks nothing.
  w.string(kEncodings[static_cast<std::size_t>(header.encoding)]);
  w.key("strips");
  w.begin_array();
  // Each element goes to the `Strip` overload, which writes an object of its own; a frame without
  // strips gives an empty array.
  for (const Strip& strip : header.strips) write_json(w, strip);
  w.end_array();
  fields::write_u64(w, "inputs", header.inputs);
  w.end_object();
}

void write_json(json::Writer& w, const AgentMessage& message) {
  // A Pulse becomes the string "Pulse", and a NoFile becomes {"NoFile":{"why":...}}. The visitor
  // sees the same alternative that `index()` names, so tag and fields always belong together.
  std::visit(
      [&](const auto& value) {
        using T = std::remove_cvref_t<decltype(value)>;
        std::string_view name = kVariants[message.value.index()];
        // Must be decided at compile time: the variants without fields have no `write_fields`
        // overload, so the other branch wouldn't compile for them.
        if constexpr (kIsUnit<T>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          write_fields(w, value);
          w.end_object();
        }
      },
      message.value);
}

Result<void> read_json(json::Reader& r, Hello& out) {
  static constexpr std::array<json::Field, 3> kFields{
      {{"protocol_version"}, {"machine_name"}, {"os"}}};
  // Clears what a reused object held before, so no old value survives for a key that is missing.
  // After a failure `out` may be partly filled.
  out = Hello{};
  return json::read_record(r, "struct Hello", kFields, kFields.size(),
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return fields::assign(out.protocol_version, r.read_u32());
                               case 1:
                                 return fields::read(r, out.machine_name);
                               default:
                                 return fields::read(r, out.os);
                             }
                           });
}

Result<void> read_json(json::Reader& r, Strip& out) {
  static constexpr std::array<json::Field, 3> kFields{{{"y"}, {"height"}, {"len"}}};
  // Reset first, as in the reader for `Hello`; the strip list of a frame header reads each of its
  // elements through here.
  out = Strip{};
  return json::read_record(r, "struct Strip", kFields, kFields.size(),
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return fields::assign(out.y, r.read_u32());
                               case 1:
                                 return fields::assign(out.height, r.read_u32());
                               default:
                                 return fields::assign(out.len, r.read_u32());
                             }
                           });
}

Result<void> read_json(json::Reader& r, FrameHeader& out) {
  static constexpr std::array<json::Field, 6> kFields{
      {{"seq"}, {"width"}, {"height"}, {"encoding"}, {"strips"}, {"inputs", true}}};
  out = FrameHeader{};
  return json::read_record(
      r, "struct FrameHeader", kFields, 5, [&](std::size_t index) -> Result<void> {
        switch (index) {
          case 0:
            return fields::assign(out.seq, r.read_u64());
          case 1:
            return fields::assign(out.width, r.read_u32());
          case 2:
            return fields::assign(out.height, r.read_u32());
          // The braces give `encoding` a scope of its own; without them the later cases would jump
          // past its initialisation, which C++ forbids.
          case 3: {
            // Gives the position of the name in `kEncodings`, and an unknown name returns from
            // here, so the cast below only sees an index from the table.
            QM_TRY_ASSIGN(std::size_t encoding, fields::read_unit_enum(r, kEncodings));
            out.encoding = static_cast<Encoding>(encoding);
            return {};
          }
          case 4:
            // The list reader hands over one `Strip` at a time, and the call must consume that
            // element's whole object from `r`.
            return fields::read_list(r, out.strips,
                                     [&](Strip& strip) { return read_json(r, strip); });
          default:
            return fields::assign(out.inputs, r.read_u64());
        }
      });
}

Result<void> read_json(json::Reader& r, AgentMessage& out) {
  // The name has to be read first, as it decides which type the rest is read into. `variant` also
  // keeps the form it was written in, which `read_variant` needs to know whether there is an
  // object to close.
  QM_TRY_ASSIGN(json::Variant variant, json::read_variant_name(r, kVariants));
  return read_variant(r, variant, out);
}

Result<Bytes> AgentMessage::encode(const AgentMessage& message, ByteView payload) {
  std::string text;
  text.reserve(128);
  json::Writer writer(text);
  write_json(writer, message);
  // The length goes out in 32 bits. Without this check a longer header would have its length cut
  // off by the cast, and `decode` would split header and payload in the wrong place.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("number too large to fit in target type");
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  Bytes out;
  // Reserves the exact final size, so the appends below don't reallocate.
  out.reserve(4 + text.size() + payload.size());
  // Highest byte first, each cast keeping the low eight bits: a header of 300 bytes is announced
  // as 0, 0, 1, 44, since 300 = 256 + 44.
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  const ByteView json_bytes = as_bytes(text);
  out.insert(out.end(), json_bytes.begin(), json_bytes.end());
  // The payload has no length of its own: it reaches to the end of the buffer, so whatever carries
  // the message must keep its boundaries.
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<AgentMessage::Decoded> AgentMessage::decode(ByteView bytes) {
  if (bytes.size() < 4) return fail("truncated message");
  // Widened before shifting, because a plain byte would be promoted to a signed int, and a first
  // byte of 128 or more would shift into its sign bit.
  const std::size_t n = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                        (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
  // Subtracts on the side known to be at least 4, so nothing can wrap. In a buffer of 10 bytes a
  // length of 6 is accepted and leaves an empty payload, while 7 is refused.
  if (n > bytes.size() - 4) return fail("truncated header");
  Decoded decoded;
  // Parses just the `n` header bytes, so the payload may hold any bytes and never reaches the JSON
  // reader. The length check above keeps both `subspan` calls within the buffer.
  QM_TRY(fields::read_whole(as_text(bytes.subspan(4, n)), json::kProtocolDepth,
                            [&](json::Reader& r) { return read_json(r, decoded.message); }));
  decoded.payload = bytes.subspan(4 + n);
  return decoded;
}

}  // namespace qm
