#pragma once
// Field readers and writers shared by the message records (not used outside protocol/).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::fields {

// Stores a read value, or passes its refusal on.
template <class T, class U>
Result<void> assign(T& target, Result<U> value) {
  if (!value) return std::move(value).error();
  target = std::move(value).value();
  return {};
}

inline void write(json::Writer& w, std::string_view name, std::string_view text) {
  w.key(name);
  w.string(text);
}
inline void write(json::Writer& w, std::string_view name, const std::string& text) {
  write(w, name, std::string_view(text));
}
inline void write(json::Writer& w, std::string_view name, const std::optional<std::string>& text) {
  w.key(name);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}
inline void write_u64(json::Writer& w, std::string_view name, std::uint64_t value) {
  w.key(name);
  w.u64(value);
}
inline void write_bool(json::Writer& w, std::string_view name, bool value) {
  w.key(name);
  w.boolean(value);
}
inline void write_f64(json::Writer& w, std::string_view name, double value) {
  w.key(name);
  w.f64(value);
}
void write(json::Writer& w, std::string_view name, const std::vector<std::string>& texts);
void write(json::Writer& w, std::string_view name, const std::vector<SocketAddress>& addresses);

// A text that may be null (absent).
Result<void> read(json::Reader& r, std::optional<std::string>& out);
Result<void> read(json::Reader& r, std::string& out);
Result<void> read(json::Reader& r, std::vector<std::string>& out);
// Every element must be a string in socket address form.
Result<void> read(json::Reader& r, std::vector<SocketAddress>& out);

// Reads a JSON array element by element; `read_element` reads one value. Elements are kept
// only as they are read, so a list never allocates ahead of its text.
template <class T, class ReadElement>
Result<void> read_list(json::Reader& r, std::vector<T>& out, ReadElement&& read_element) {
  out.clear();
  QM_TRY(r.begin_array());
  while (true) {
    QM_TRY_ASSIGN(bool more, r.next_element());
    if (!more) return {};
    T element{};
    QM_TRY(read_element(element));
    out.push_back(std::move(element));
  }
}

// An enumeration whose variants carry nothing: a bare name, or a one-key object whose value
// is null. Returns the index into `names`.
Result<std::size_t> read_unit_enum(json::Reader& r, std::span<const std::string_view> names);

// The refusal of a variant with fields given as a bare name.
Error bare_variant(std::string_view expecting);

// Reads one whole text as a value: `read_value` reads it, then only white space may follow.
template <class ReadValue>
Result<void> read_whole(std::string_view text, int max_depth, ReadValue&& read_value) {
  json::Reader reader(text, max_depth);
  QM_TRY(read_value(reader));
  return reader.finish();
}

}  // namespace qm::fields
