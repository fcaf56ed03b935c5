#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/credential.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"

namespace qm::json {
class Reader;
class Writer;
}  // namespace qm::json

namespace qm::account {

using Key = std::array<std::uint8_t, 32>;

// This device's credential on the account: the bearer token the service issued, and the list
// key every device of the account shares. Kept in account.json.
struct Session {
  std::string token;
  Key key{};
  bool operator==(const Session&) const = default;
};

// One computer of the synced list.
struct Entry {
  std::string machine_id;
  std::string name;
  std::string os;
  std::optional<SocketAddress> address;
  std::optional<std::string> relay_id;
  std::vector<std::string> wake;
  Credential credential;
  bool operator==(const Entry&) const = default;
};

// One item of the synced map: when it last changed (ms since 1970 UTC) and the computer, or
// nothing for a computer that was removed.
struct Item {
  std::uint64_t at = 0;
  std::optional<Entry> entry;
  bool operator==(const Item&) const = default;
};

// The synced map, by machine id in ascending byte order.
using Items = std::map<std::string, Item>;

// One device signed in to the account; `name` holds the opened name once it is opened.
struct Device {
  std::string id;
  std::string name;
  bool you = false;
  bool operator==(const Device&) const = default;
};

// The records' JSON forms (camelCase keys). Readers take an object only: unknown keys are
// skipped, a repeated key is "duplicate field `…`", a missing one "missing field `…`".
Result<Session> read_session(json::Reader& r);
void write_json(json::Writer& w, const Session& session);
Result<Entry> read_entry(json::Reader& r);
void write_json(json::Writer& w, const Entry& entry);
Result<Item> read_item(json::Reader& r);
void write_json(json::Writer& w, const Item& item);
Result<Device> read_device(json::Reader& r);

// account.json's text: pretty, two-space indented, one key number a line.
std::string session_file_text(const Session& session);
Result<Session> session_from_text(std::string_view text);

// The vault plaintext: compact JSON, items in map order, each {"at":…,"entry":…} with the
// entry's keys in their fixed order.
std::string vault_plaintext(const Items& items);
// Any JSON object of that shape; only white space may follow it.
Result<Items> read_vault(std::string_view text);

}  // namespace qm::account
