#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "protocol/bytes.hpp"

namespace qm::secure {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 over the pieces one after the other.
Digest sha256(std::initializer_list<ByteView> pieces);

// HMAC-SHA256 of the pieces, one after the other, under `key`.
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> pieces);

// RFC 5869 HKDF-SHA256 (extract, then expand into `out`, at most 255 blocks).
void hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out);

}  // namespace qm::secure
