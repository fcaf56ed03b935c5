#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/credential.hpp"
#include "protocol/result.hpp"

namespace qm::pairing {

// A 32-byte symmetric key: an exchange key or a credential's key.
using Key = std::array<std::uint8_t, 32>;

// The letters of every code: no I, O, 0 or 1, which people misread.
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Every build that is to pair with another must use these same bytes.
inline constexpr std::string_view VIEWER_IDENTITY = "quillmere-view1";
inline constexpr std::string_view AGENT_IDENTITY = "quillmere-agt1";
inline constexpr std::string_view PAIRING_LABEL = "quillmere pairing v1";
inline constexpr std::string_view NUMBER_LABEL = "quillmere number v1";
static_assert(VIEWER_IDENTITY.size() == 15 && AGENT_IDENTITY.size() == 14);
static_assert(PAIRING_LABEL.size() == 20 && NUMBER_LABEL.size() == 19);

inline constexpr std::string_view CODE_SHAPE_ERROR =
    "The code has 8 letters and numbers, like K7PM-3XQD";

// Fills `out` from the operating system's entropy source.
Result<void> fill_random(std::span<std::uint8_t> out);

// A pairing code: 8 code letters with a dash after the fourth, never starting with G.
Result<std::string> generate_code();
// A visit code: the shape of a pairing code, always starting with G.
Result<std::string> generate_visit_code();

// The 8 alphabet characters of a typed code, without white space or dashes, in upper case.
Result<std::string> normalize_code(std::string_view typed);

// Whether a typed or stored code is a visit code (its first non-space letter is G or g).
bool is_visit(std::string_view code);

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> random_id();

// A new credential: a random id and 32 fresh random bytes of key.
Result<Credential> new_credential();

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(ByteView bytes);

// The SPAKE2 identities of side A (the viewer) and side B (the agent).
struct Identities {
  ByteView a;
  ByteView b;
};
Identities identities();

// The Noise pre-shared key of a pairing connection, from the SPAKE2 secret (wiped here).
Key exchange_key(Bytes&& secret);

// The two-digit number both ends show before the owner lets a newcomer in.
std::string number(const Key& exchange_key);

// What the opening of a connection asks of the agent about codes and credentials.
class Authority {
 public:
  virtual ~Authority() = default;
  // The visit code a guest's connection may use now (this counts as an attempt).
  virtual Result<std::string> begin_visit() = 0;
  // Told the normalized code after a successful handshake; an error ends the connection.
  virtual Result<void> code_accepted(std::string_view normalized_code) = 0;
  // The key of a known viewer.
  virtual std::optional<Key> lookup(std::string_view credential_id) = 0;
};

}  // namespace qm::pairing
