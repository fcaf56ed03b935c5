/*
 * Turns ViewerMessage, InputEvent and Greeting values into JSON text and back. Writing visits the
 * variant, looks up its name by index in a table and emits either the bare name or an object with
 * that name as its key, filled by the write_fields overload for the type. Reading goes the other
 * way: the name gives an index, read_variant builds the alternative at that index, and a
 * read_fields overload fills it. An Input message nests an InputEvent, which passes through the
 * same pair of templates. The name tables and the variants' type lists must therefore keep the
 * same order.
 */
#include "protocol/viewer_message.hpp"

#include <array>

#include "protocol/message_fields.hpp"

namespace qm {
namespace {

// The position here is the alternative's index in ViewerMessage::Value, for writing and reading
// alike: "Direct" at 3 names the fourth alternative. Reordering one list without the other would
// send a message under another's name.
constexpr std::array<std::string_view, 12> kVariants{
    "Ack",    "View", "Wake",        "Direct",  "Clipboard", "Input",
    "Listen", "File", "FetchCopied", "FileGot", "Pulse",     "StopProgram"};
// Tied in the same way to the order of InputEvent::Value.
constexpr std::array<std::string_view, 5> kEvents{"MouseMove", "MouseButton", "MouseScroll", "Key",
                                                  "Text"};
// Indexed by the value of the MouseButton enumerators: Left 0, Right 1, Middle 2.
constexpr std::array<std::string_view, 3> kButtons{"Left", "Right", "Middle"};
// Greeting's two functions use fixed positions here: 0 for Code, 1 for Credential.
constexpr std::array<std::string_view, 2> kGreetings{"code", "credential"};

using VM = ViewerMessage;
using IE = InputEvent;

// ---- writing ----

void write_fields(json::Writer& w, const VM::Ack& m) {
  w.begin_object();
  fields::write_u64(w, "seq", m.seq);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::View& m) {
  w.begin_object();
  fields::write_bool(w, "active", m.active);
  fields::write_u64(w, "max_width", m.max_width);
  // The key is written even when no display is chosen; null then stands for the empty optional,
  // and the reader turns it back into one.
  w.key("display");
  if (m.display) {
    w.u64(*m.display);
  } else {
    w.null();
  }
  fields::write_bool(w, "video", m.video);
  fields::write_bool(w, "scaled", m.scaled);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::Wake& m) {
  w.begin_object();
  fields::write(w, "targets", m.targets);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::Direct& m) {
  w.begin_object();
  fields::write(w, "candidates", m.candidates);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::Clipboard& m) {
  w.begin_object();
  fields::write(w, "text", m.text);
  w.end_object();
}
// Adds no object of its own, so the event's object is the direct value of the "Input" key:
// {"Input":{"MouseButton":{"button":"Left","pressed":true}}}.
void write_fields(json::Writer& w, const VM::Input& m) {
  write_json(w, m.event);
}
void write_fields(json::Writer& w, const VM::Listen& m) {
  w.begin_object();
  fields::write_bool(w, "on", m.on);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::File& m) {
  w.begin_object();
  fields::write_u64(w, "id", m.id);
  fields::write(w, "name", m.name);
  fields::write_u64(w, "size", m.size);
  fields::write_u64(w, "offset", m.offset);
  // The piece is already Base64 text in the message, so it is written as a string like the name;
  // the caller does the encoding.
  fields::write(w, "data", m.data);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::FileGot& m) {
  w.begin_object();
  fields::write_u64(w, "id", m.id);
  fields::write_u64(w, "upto", m.upto);
  fields::write(w, "error", m.error);
  w.end_object();
}
void write_fields(json::Writer& w, const VM::StopProgram& m) {
  w.begin_object();
  fields::write_u64(w, "id", m.id);
  w.end_object();
}

void write_fields(json::Writer& w, const IE::MouseMove& e) {
  w.begin_object();
  fields::write_f64(w, "x", e.x);
  fields::write_f64(w, "y", e.y);
  w.end_object();
}
void write_fields(json::Writer& w, const IE::MouseButton& e) {
  w.begin_object();
  // The enumerator's value picks the name, so MouseButton::Right, value 1, is written as "Right".
  fields::write(w, "button", kButtons[static_cast<std::size_t>(e.button)]);
  fields::write_bool(w, "pressed", e.pressed);
  w.end_object();
}
void write_fields(json::Writer& w, const IE::MouseScroll& e) {
  w.begin_object();
  fields::write_f64(w, "dx", e.dx);
  fields::write_f64(w, "dy", e.dy);
  w.end_object();
}
void write_fields(json::Writer& w, const IE::Key& e) {
  w.begin_object();
  fields::write(w, "code", e.code);
  fields::write_bool(w, "pressed", e.pressed);
  w.end_object();
}
void write_fields(json::Writer& w, const IE::Text& e) {
  w.begin_object();
  fields::write(w, "text", e.text);
  w.end_object();
}

// ---- reading ----

Result<void> read_f64(json::Reader& r, double& out) {
  // Stores the value in `out` and reduces the outcome to Result<void>, which is what the callbacks
  // of read_record return. The two helpers below do the same for their types.
  return fields::assign(out, r.read_f64());
}
Result<void> read_bool(json::Reader& r, bool& out) {
  return fields::assign(out, r.read_bool());
}
Result<void> read_u64(json::Reader& r, std::uint64_t& out) {
  return fields::assign(out, r.read_u64());
}

Result<void> read_fields(json::Reader& r, VM::Ack& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"seq"}}};
  // With one field the index can only be 0, so the callback ignores it.
  return json::read_record(r, "struct variant ViewerMessage::Ack", kFields, 1,
                           [&](std::size_t) { return read_u64(r, m.seq); });
}
Result<void> read_fields(json::Reader& r, VM::View& m) {
  // The callback's index is a position in this list, so the switch below must follow its order. A
  // field the callback isn't called for keeps the value from the struct: no display, and false for
  // video and scaled.
  static constexpr std::array<json::Field, 5> kFields{
      {{"active"}, {"max_width"}, {"display", true}, {"video", true}, {"scaled", true}}};
  return json::read_record(r, "struct variant ViewerMessage::View", kFields, 3,
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return read_bool(r, m.active);
                               case 1:
                                 // Read as 32 bits, the width of the member, so no narrowing
                                 // happens on assignment.
                                 return fields::assign(m.max_width, r.read_u32());
                               case 2: {
                                 // A null has to be tried before the number: only when read_null
                                 // answers false is there a number left for read_u32 to take.
                                 QM_TRY_ASSIGN(bool null, r.read_null());
                                 if (null) {
                                   m.display.reset();
                                   return {};
                                 }
                                 return fields::assign(m.display, r.read_u32());
                               }
                               case 3:
                                 return read_bool(r, m.video);
                               default:
                                 return read_bool(r, m.scaled);
                             }
                           });
}
Result<void> read_fields(json::Reader& r, VM::Wake& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"targets"}}};
  return json::read_record(r, "struct variant ViewerMessage::Wake", kFields, 1,
                           [&](std::size_t) { return fields::read(r, m.targets); });
}
Result<void> read_fields(json::Reader& r, VM::Direct& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"candidates"}}};
  return json::read_record(r, "struct variant ViewerMessage::Direct", kFields, 1,
                           [&](std::size_t) { return fields::read(r, m.candidates); });
}
Result<void> read_fields(json::Reader& r, VM::Clipboard& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"text"}}};
  return json::read_record(r, "struct variant ViewerMessage::Clipboard", kFields, 1,
                           [&](std::size_t) { return fields::read(r, m.text); });
}
// Mirrors the writer: the value of "Input" is handed straight to the InputEvent reader, with no
// record around it.
Result<void> read_fields(json::Reader& r, VM::Input& m) {
  return read_json(r, m.event);
}
Result<void> read_fields(json::Reader& r, VM::Listen& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"on"}}};
  return json::read_record(r, "struct variant ViewerMessage::Listen", kFields, 1,
                           [&](std::size_t) { return read_bool(r, m.on); });
}
Result<void> read_fields(json::Reader& r, VM::File& m) {
  static constexpr std::array<json::Field, 5> kFields{
      {{"id"}, {"name"}, {"size"}, {"offset"}, {"data"}}};
  // Indexes 0 to 3 have their own case and the default takes the last one, "data". A field added
  // to the list needs its own case, or it would be read into `data`.
  return json::read_record(r, "struct variant ViewerMessage::File", kFields, 5,
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return read_u64(r, m.id);
                               case 1:
                                 return fields::read(r, m.name);
                               case 2:
                                 return read_u64(r, m.size);
                               case 3:
                                 return read_u64(r, m.offset);
                               default:
                                 return fields::read(r, m.data);
                             }
                           });
}
Result<void> read_fields(json::Reader& r, VM::FileGot& m) {
  // The error member starts out empty, so it holds a text only if the third callback index stores
  // one.
  static constexpr std::array<json::Field, 3> kFields{{{"id"}, {"upto"}, {"error", true}}};
  return json::read_record(r, "struct variant ViewerMessage::FileGot", kFields, 3,
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return read_u64(r, m.id);
                               case 1:
                                 return read_u64(r, m.upto);
                               default:
                                 return fields::read(r, m.error);
                             }
                           });
}
Result<void> read_fields(json::Reader& r, VM::StopProgram& m) {
  static constexpr std::array<json::Field, 1> kFields{{{"id"}}};
  return json::read_record(r, "struct variant ViewerMessage::StopProgram", kFields, 1,
                           [&](std::size_t) { return read_u64(r, m.id); });
}

Result<void> read_fields(json::Reader& r, IE::MouseMove& e) {
  static constexpr std::array<json::Field, 2> kFields{{{"x"}, {"y"}}};
  // Index 0 is "x" and index 1 is "y", the order in kFields; each call fills one coordinate.
  return json::read_record(r, "struct variant InputEvent::MouseMove", kFields, 2,
                           [&](std::size_t index) { return read_f64(r, index == 0 ? e.x : e.y); });
}
Result<void> read_fields(json::Reader& r, IE::MouseButton& e) {
  static constexpr std::array<json::Field, 2> kFields{{{"button"}, {"pressed"}}};
  return json::read_record(r, "struct variant InputEvent::MouseButton", kFields, 2,
                           [&](std::size_t index) -> Result<void> {
                             if (index == 1) return read_bool(r, e.pressed);
                             // Yields the position of the name in kButtons, so "Middle" gives 2,
                             // which the cast below turns into MouseButton::Middle.
                             QM_TRY_ASSIGN(std::size_t button, fields::read_unit_enum(r, kButtons));
                             // At this scope MouseButton is the enum in qm, not the InputEvent
                             // struct of the same name.
                             e.button = static_cast<MouseButton>(button);
                             return {};
                           });
}
Result<void> read_fields(json::Reader& r, IE::MouseScroll& e) {
  static constexpr std::array<json::Field, 2> kFields{{{"dx"}, {"dy"}}};
  return json::read_record(
      r, "struct variant InputEvent::MouseScroll", kFields, 2,
      [&](std::size_t index) { return read_f64(r, index == 0 ? e.dx : e.dy); });
}
Result<void> read_fields(json::Reader& r, IE::Key& e) {
  static constexpr std::array<json::Field, 2> kFields{{{"code"}, {"pressed"}}};
  return json::read_record(r, "struct variant InputEvent::Key", kFields, 2,
                           [&](std::size_t index) -> Result<void> {
                             if (index == 0) return fields::read(r, e.code);
                             return read_bool(r, e.pressed);
                           });
}
Result<void> read_fields(json::Reader& r, IE::Text& e) {
  static constexpr std::array<json::Field, 1> kFields{{{"text"}}};
  return json::read_record(r, "struct variant InputEvent::Text", kFields, 1,
                           [&](std::size_t) { return fields::read(r, e.text); });
}

// The alternatives that carry nothing and travel as a bare name. They have no write_fields or
// read_fields overload, so a new empty alternative must be listed here or the templates below
// won't compile for it.
template <class T>
constexpr bool kIsUnit = std::is_same_v<T, VM::FetchCopied> || std::is_same_v<T, VM::Pulse>;

// The refusal of a variant that carries something, given as a bare name.
template <class T>
Error bare(const T&) {
  // Input wraps a single unnamed value, while the others that reach this function have named
  // fields; the error text tells the two kinds apart.
  if constexpr (std::is_same_v<T, VM::Input>) {
    return fields::bare_variant("newtype variant");
  } else {
    return fields::bare_variant("struct variant");
  }
}

// Builds the alternative at `variant.index` of `V` and reads what the variant carries.
template <class V, std::size_t I = 0>
Result<void> read_variant(json::Reader& r, const json::Variant& variant, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (variant.index != I) return read_variant<V, I + 1>(r, variant, out);
    using T = std::variant_alternative_t<I, V>;
    // The braces matter: Ack and MouseMove have no member initializers, and value-initialization
    // is what zeroes them.
    T value{};
    if constexpr (kIsUnit<T>) {
      // A unit variant is accepted in both forms. The bare name is complete as it stands; as an
      // object key it still has a value, which must be consumed before the object can be closed.
      if (variant.form == json::VariantForm::Object)
        QM_TRY(json::read_unit_value(r, "unit variant"));
    } else {
      // A name alone can't supply the fields, so it is refused before read_fields looks for a
      // value.
      if (variant.form == json::VariantForm::Bare) return bare(value);
      QM_TRY(read_fields(r, value));
    }
    // A bare name opened no object, so there is nothing to close for it.
    if (variant.form == json::VariantForm::Object) QM_TRY(json::end_variant(r));
    // The result is assigned only after the value and the closing of its object have been read, so
    // a failed read leaves `out` as it was.
    out = std::move(value);
    return {};
  } else {
    // Reached only with an index past the last alternative, which means a name table longer than
    // the variant it belongs to.
    QM_ASSERT(false);
    return {};
  }
}

// Writes the active alternative under its name; `names` must have an entry for each alternative of
// the variant, in the same order.
template <class Variant>
void write_variant(json::Writer& w, const Variant& value, std::span<const std::string_view> names) {
  std::visit(
      [&](const auto& alternative) {
        using T = std::remove_cvref_t<decltype(alternative)>;
        std::string_view name = names[value.index()];
        // Pulse becomes the string "Pulse", while a Listen that is on becomes
        // {"Listen":{"on":true}}.
        if constexpr (kIsUnit<T>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          // Overload resolution on the alternative's type picks the writer, so a carrying
          // alternative without one is a compile error.
          write_fields(w, alternative);
          w.end_object();
        }
      },
      value);
}

}  // namespace

void write_json(json::Writer& w, const InputEvent& event) {
  write_variant(w, event.value, kEvents);
}

void write_json(json::Writer& w, const ViewerMessage& message) {
  write_variant(w, message.value, kVariants);
}

// Two steps: the name is matched against the table and gives the index and form, then read_variant
// reads whatever follows the name.
Result<void> read_json(json::Reader& r, InputEvent& out) {
  QM_TRY_ASSIGN(json::Variant variant, json::read_variant_name(r, kEvents));
  return read_variant(r, variant, out.value);
}

Result<void> read_json(json::Reader& r, ViewerMessage& out) {
  QM_TRY_ASSIGN(json::Variant variant, json::read_variant_name(r, kVariants));
  return read_variant(r, variant, out.value);
}

void ViewerMessage::serialize(const ViewerMessage& message, std::string& out) {
  json::Writer writer(out);
  write_json(writer, message);
}

Result<ViewerMessage> ViewerMessage::deserialize(std::string_view text) {
  // Starts as an Ack, the first alternative, and is replaced by the reader; on an error the
  // function returns that error instead.
  ViewerMessage message;
  QM_TRY(fields::read_whole(text, json::kProtocolDepth,
                            [&](json::Reader& r) { return read_json(r, message); }));
  return message;
}

Result<ViewerMessage> ViewerMessage::deserialize(ByteView bytes) {
  return deserialize(as_text(bytes));
}

// Doesn't use write_variant, because a code's value is a plain string and not an object of fields:
// {"code":"..."}.
void Greeting::serialize(const Greeting& greeting, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  if (const auto* code = std::get_if<Code>(&greeting.value)) {
    fields::write(w, kGreetings[0], code->code);
  } else {
    w.key(kGreetings[1]);
    write_json(w, std::get<Credential>(greeting.value).credential);
  }
  w.end_object();
}

Result<Greeting> Greeting::deserialize(std::string_view text) {
  Greeting greeting;
  QM_TRY(fields::read_whole(text, json::kProtocolDepth, [&](json::Reader& r) -> Result<void> {
    QM_TRY_ASSIGN(json::Variant variant, json::read_variant_name(r, kGreetings));
    // Both greetings carry a value, so a bare "code" or "credential" is refused before the index
    // is looked at.
    if (variant.form == json::VariantForm::Bare) return fields::bare_variant("newtype variant");
    // The table has two names, so any index other than 0 is the credential.
    if (variant.index == 0) {
      Code code;
      QM_TRY(fields::read(r, code.code));
      greeting.value = std::move(code);
    } else {
      Credential credential;
      QM_TRY(read_json(r, credential.credential));
      greeting.value = std::move(credential);
    }
    // Both branches leave the object open after their value; closing it here can still fail, and
    // then the greeting already filled in is dropped.
    return json::end_variant(r);
  }));
  return greeting;
}

}  // namespace qm
