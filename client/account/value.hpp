#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/result.hpp"

namespace qm::account {

// One JSON value of the account service's messages, held whole. Objects are ordered maps, so
// a value is always written with its keys in ascending byte order.
class Value {
 public:
  struct Number {
    std::optional<std::uint64_t> whole;  // an integer from 0 to 2^64-1 as written
    double value = 0;
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;  // null
  Value(bool b) : v_(b) {}
  Value(std::uint64_t n) : v_(Number{n, static_cast<double>(n)}) {}
  Value(Number n) : v_(n) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // A one-key object: {"key": value}.
  static Value with(std::string key, Value value);

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  // The member under `key` of an object; nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;

  // One whole JSON text (strict; a repeated key is refused, white space may follow).
  static Result<Value> parse(std::string_view text);
  // Compact JSON, object keys in ascending byte order.
  std::string compact() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// The text of one WebSocket message carrying `value`: its compact JSON.
std::string text(const Value& value);

}  // namespace qm::account
