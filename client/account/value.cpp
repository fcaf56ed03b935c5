/*
 * Turns JSON text into a Value tree and back with two recursive functions, read_value and
 * write_value. Value::parse starts reading at depth 0 and, once the tree is built, requires the
 * text to end; compact walks the tree into a string. A failure at any depth of reading is passed
 * straight up, so a caller gets a whole value or an error.
 */
#include "client/account/value.hpp"

#include <vector>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"

namespace qm::account {
namespace {

// Deep enough for every message of the service; deeper is refused, not recursed into.
constexpr int kDepth = 64;

// Reads into `out`, built in place, so that no whole value is moved through a result.
Result<void> read_value(json::Reader& r, int depth, Value& out) {
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  switch (kind) {
    case json::Kind::Null:
      QM_TRY(r.read_null());
      out = Value();
      return {};
    case json::Kind::Bool: {
      QM_TRY_ASSIGN(bool b, r.read_bool());
      out = Value(b);
      return {};
    }
    case json::Kind::String: {
      QM_TRY_ASSIGN(std::string s, r.read_string());
      out = Value(std::move(s));
      return {};
    }
    case json::Kind::Number: {
      // An integer in range reads whole; a refused one is left unread for the wider reader.
      if (auto whole = r.read_u64()) {
        out = Value(*whole);
        return {};
      }
      QM_TRY_ASSIGN(double d, r.read_f64());
      out = Value(Value::Number{std::nullopt, d});
      return {};
    }
    case json::Kind::Array: {
      // The outermost value has depth 0, so 64 nested arrays or objects are read and a 65th fails.
      if (depth >= kDepth) return fail("recursion limit exceeded");
      QM_TRY(r.begin_array());
      Value::Array array;
      while (true) {
        QM_TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        // The reference from emplace_back stays valid through the call, because the recursion
        // appends only to arrays further in.
        QM_TRY(read_value(r, depth + 1, array.emplace_back()));
      }
      out = Value(std::move(array));
      return {};
    }
    case json::Kind::Object: {
      if (depth >= kDepth) return fail("recursion limit exceeded");
      QM_TRY(r.begin_object());
      Value::Object object;
      while (true) {
        QM_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
        if (!key) break;
        // The key goes in first with a null value, which is then filled in place. In {"a":1,"a":2}
        // the second "a" finds the entry and fails before its value is read.
        auto [at, fresh] = object.try_emplace(std::move(*key));
        if (!fresh) return json::duplicate_field(at->first);
        QM_TRY(read_value(r, depth + 1, at->second));
      }
      out = Value(std::move(object));
      return {};
    }
  }
  return fail("unreadable JSON");
}

void write_value(json::Writer& w, const Value& value) {
  if (value.is_null()) {
    w.null();
  } else if (const bool* b = value.boolean()) {
    w.boolean(*b);
  } else if (const Value::Number* n = value.number()) {
    // The integer form is written when there is one: 18446744073709551615 would be rounded as a
    // double.
    if (n->whole) {
      w.u64(*n->whole);
    } else {
      w.f64(n->value);
    }
  } else if (const std::string* s = value.string()) {
    w.string(*s);
  } else if (const Value::Array* a = value.array()) {
    w.begin_array();
    for (const Value& element : *a) write_value(w, element);
    w.end_array();
  } else if (const Value::Object* o = value.object()) {
    w.begin_object();
    for (const auto& [key, member] : *o) {
      w.key(key);
      write_value(w, member);
    }
    w.end_object();
  }
}

}  // namespace

Value Value::with(std::string key, Value value) {
  Object object;
  object.emplace(std::move(key), std::move(value));
  return Value(std::move(object));
}

const Value* Value::find(std::string_view key) const {
  const Object* o = object();
  if (!o) return nullptr;
  // The map looks up by std::string, hence the copy. The pointer returned is good only while the
  // object keeps that member.
  const auto found = o->find(std::string(key));
  return found == o->end() ? nullptr : &found->second;
}

Result<Value> Value::parse(std::string_view text) {
  json::Reader reader(text, kDepth + 1);
  Value value;
  QM_TRY(read_value(reader, 0, value));
  QM_TRY(reader.finish());
  return value;
}

std::string Value::compact() const {
  std::string out;
  json::Writer writer(out);
  write_value(writer, *this);
  return out;
}

std::string text(const Value& value) {
  return value.compact();
}

}  // namespace qm::account
