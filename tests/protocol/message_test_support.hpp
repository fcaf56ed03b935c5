/*
 * Builds and takes apart the byte form of agent messages, so that the message tests can work with
 * JSON text. framed makes input for decode_json, json_of checks and strips the length prefix of an
 * encoded message, and error_text turns either outcome into a string to compare.
 */
#pragma once
// Helpers shared by the wire message tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/agent_message.hpp"
#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::testing {

// n as four big-endian bytes, then the text.
inline Bytes framed(std::string_view json, std::string_view payload = {}) {
  Bytes out;
  // The length covers the JSON only; the payload follows without a length of its own. A JSON text
  // of 258 bytes starts with 00 00 01 02.
  const auto n = static_cast<std::uint32_t>(json.size());
  out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The JSON text of an encoded message, checked to be framed correctly.
inline std::string json_of(const AgentMessage& message) {
  Result<Bytes> bytes = AgentMessage::encode(message, {});
  // An encoding failure is recorded here and an empty text returned, so the calling test goes on.
  if (!bytes) {
    ADD_FAILURE() << bytes.error().text();
    return {};
  }
  EXPECT_GE(bytes->size(), 4u);
  const std::size_t n = (std::size_t{(*bytes)[0]} << 24) | (std::size_t{(*bytes)[1]} << 16) |
                        (std::size_t{(*bytes)[2]} << 8) | std::size_t{(*bytes)[3]};
  // No payload was passed, so the prefix and the JSON must fill the whole message.
  EXPECT_EQ(n + 4, bytes->size());
  return std::string(as_text(ByteView(*bytes).subspan(4)));
}

inline Result<AgentMessage> decode_json(std::string_view json) {
  Bytes bytes = framed(json);
  QM_TRY_ASSIGN(AgentMessage::Decoded decoded, AgentMessage::decode(bytes));
  EXPECT_TRUE(decoded.payload.empty());
  return decoded.message;
}

template <class T>
std::string error_text(const Result<T>& result) {
  // An unexpected success gives a text of its own, so it shows up as a readable mismatch.
  return result ? std::string("(accepted)") : result.error().text();
}

}  // namespace qm::testing
