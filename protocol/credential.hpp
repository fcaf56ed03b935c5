#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace qm {

namespace json {
class Reader;
class Writer;
}  // namespace json

// The proof a viewer keeps for a computer it paired with (and the agent keeps for that
// viewer): a random id naming the viewer, and the pre-shared key of its later connections.
struct Credential {
  std::string id;
  std::array<std::uint8_t, 32> key{};

  // Compact JSON: {"id":"…","key":[…32 numbers…]}.
  std::string to_json() const;
  // One whole JSON text holding a Credential (white space may follow, nothing else).
  static Result<Credential> from_json(std::string_view text);

  bool operator==(const Credential&) const = default;
};

// The viewer's first secure message when it pairs by code.
struct Introduction {
  std::string viewer_name;

  std::string to_json() const;
  static Result<Introduction> from_json(std::string_view text);

  bool operator==(const Introduction&) const = default;
};

// For documents that embed these records (they take the writer's style, compact or pretty).
void write_json(json::Writer& writer, const Credential& credential);
void write_json(json::Writer& writer, const Introduction& introduction);
// Read one value at the reader's position; the caller finishes the document.
Result<void> read_json(json::Reader& reader, Credential& out);
Result<void> read_json(json::Reader& reader, Introduction& out);

// A credential's key in its JSON form, an array of exactly 32 integers 0-255, for other
// records that keep a key the same way.
void write_key_json(json::Writer& writer, const std::array<std::uint8_t, 32>& key);
Result<void> read_key_json(json::Reader& reader, std::array<std::uint8_t, 32>& key);

}  // namespace qm
