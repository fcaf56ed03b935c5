/*
 * Finds the relay's address, and makes and checks the strings that go into its paths. A secret is
 * two random ids joined, and its SHA-256 in hex is the id that stands for it in a path.
 */
#include <cstdlib>

#include "client/relay/relay.hpp"
#include "protocol/pairing.hpp"
#include "protocol/secure/hmac.hpp"

namespace qm::relay {

std::optional<std::string> address() {
  const char* set = std::getenv(ADDRESS_VARIABLE);
  // A variable that is set but empty still wins over the default, and leaves no address.
  std::string base = set ? std::string(set) : std::string(DEFAULT_ADDRESS);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  return base;
}

bool available() {
  return address().has_value();
}

Result<std::string> new_secret() {
  QM_TRY_ASSIGN(std::string first, pairing::random_id());
  QM_TRY_ASSIGN(std::string second, pairing::random_id());
  return first + second;
}

void append_hex(std::string& out, ByteView bytes) {
  out += pairing::hex_encode(bytes);
}

std::string id_for(std::string_view secret) {
  const secure::Digest digest = secure::sha256(
      {ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())});
  std::string out;
  append_hex(out, digest);
  return out;
}

bool valid_id(std::string_view id) {
  // A SHA-256 digest is 32 bytes, so 64 hex digits; capitals are refused.
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_room(std::string_view room, bool may_be_empty) {
  if (room.empty()) return may_be_empty;
  if (room.size() > 64) return false;
  for (char c : room) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // These characters need no escaping in a URL, so a room can go into a path or a query as it
    // is.
    if (!letter && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

}  // namespace qm::relay
