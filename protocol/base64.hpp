#pragma once

#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::base64 {

// Standard Base64 (RFC 4648 section 4): the alphabet A-Z a-z 0-9 + /, padded with '='.
std::string encode(ByteView bytes);

// The strict inverse of encode: padding required, no white space or line breaks, no other
// characters, and the unused bits of the last group zero. Anything else is refused.
Result<Bytes> decode(std::string_view text);

}  // namespace qm::base64
