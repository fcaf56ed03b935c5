/*
 * Turns sessions, computer entries, map items and devices into JSON and back. A record reader
 * first insists on an object, then gives json::read_record a table of field names and a callback
 * that receives the index of the field found, so the table's order and the callback's cases must
 * change together. The readers nest: a vault holds items, an item may hold an entry, and an entry
 * holds a credential. Writers keep a fixed key order, on which the account merge depends when it
 * compares two entries as text.
 */
#include "client/account/records.hpp"

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/message_fields.hpp"

namespace qm::account {
namespace {

// Nesting allowed in a whole text read as one of these records.
constexpr int kDepth = 64;

// The records are objects; the array form other readers accept is refused here.
Result<void> expect_object(json::Reader& r, std::string_view expecting) {
  // Peeking leaves the value unread, so the record reader that follows still starts at its opening
  // brace.
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  if (kind != json::Kind::Object) return json::invalid_type(r.describe_next(), expecting);
  return {};
}

// A null gives no address, while text that does not parse as one fails the whole entry instead of
// being dropped.
Result<void> read_address(json::Reader& r, std::optional<SocketAddress>& out) {
  std::optional<std::string> text;
  QM_TRY(fields::read(r, text));
  out.reset();
  if (!text) return {};
  QM_TRY_ASSIGN(SocketAddress address, SocketAddress::parse(*text));
  out = address;
  return {};
}

}  // namespace

Result<Session> read_session(json::Reader& r) {
  static constexpr std::array<json::Field, 2> kFields{{{"token"}, {"key"}}};
  QM_TRY(expect_object(r, "struct Session"));
  Session out;
  QM_TRY(json::read_record(r, "struct Session", kFields, 2, [&](std::size_t i) -> Result<void> {
    // Index 0 is "token" in the table above, which leaves 1 for "key".
    if (i == 0) return fields::read(r, out.token);
    return read_key_json(r, out.key);
  }));
  return out;
}

void write_json(json::Writer& w, const Session& session) {
  w.begin_object();
  fields::write(w, "token", session.token);
  w.key("key");
  write_key_json(w, session.key);
  w.end_object();
}

Result<Entry> read_entry(json::Reader& r) {
  static constexpr std::array<json::Field, 7> kFields{{{"machineId"},
                                                       {"name"},
                                                       {"os"},
                                                       {"address", true},
                                                       {"relayId", true},
                                                       {"wake", true},
                                                       {"credential"}}};
  QM_TRY(expect_object(r, "struct Entry"));
  Entry out;
  QM_TRY(json::read_record(r, "struct Entry", kFields, 7, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return fields::read(r, out.machine_id);
      case 1:
        return fields::read(r, out.name);
      case 2:
        return fields::read(r, out.os);
      case 3:
        return read_address(r, out.address);
      case 4:
        return fields::read(r, out.relay_id);
      case 5:
        return fields::read(r, out.wake);
      // Only index 6, "credential", gets here. Its reader is not one of the record readers here,
      // so the object check is made before the call.
      default:
        QM_TRY(expect_object(r, "struct Credential"));
        return read_json(r, out.credential);
    }
  }));
  return out;
}

// The order and form of these fields decide ties in incoming_wins. Devices that wrote them
// differently could each keep a different entry for the same stamp.
void write_json(json::Writer& w, const Entry& entry) {
  w.begin_object();
  fields::write(w, "machineId", entry.machine_id);
  fields::write(w, "name", entry.name);
  fields::write(w, "os", entry.os);
  w.key("address");
  if (entry.address) {
    w.string(entry.address->to_string());
  } else {
    // An absent address is written as null, not left out, so the key is present in every entry's
    // text.
    w.null();
  }
  fields::write(w, "relayId", entry.relay_id);
  fields::write(w, "wake", entry.wake);
  w.key("credential");
  write_json(w, entry.credential);
  w.end_object();
}

Result<Item> read_item(json::Reader& r) {
  static constexpr std::array<json::Field, 2> kFields{{{"at"}, {"entry", true}}};
  QM_TRY(expect_object(r, "struct Item"));
  Item out;
  QM_TRY(json::read_record(r, "struct Item", kFields, 2, [&](std::size_t i) -> Result<void> {
    if (i == 0) return fields::assign(out.at, r.read_u64());
    QM_TRY_ASSIGN(bool null, r.read_null());
    // A null entry is a removal: the item keeps its stamp and an empty `entry`. Any other value is
    // left for read_entry.
    if (null) return {};
    QM_TRY_ASSIGN(Entry entry, read_entry(r));
    out.entry = std::move(entry);
    return {};
  }));
  return out;
}

// A removal stamped 7 becomes {"at":7,"entry":null}, which read_item turns back into the same
// item, so removals travel with the map.
void write_json(json::Writer& w, const Item& item) {
  w.begin_object();
  fields::write_u64(w, "at", item.at);
  w.key("entry");
  if (item.entry) {
    write_json(w, *item.entry);
  } else {
    w.null();
  }
  w.end_object();
}

// The name is stored as it came, still a sealed box; open_device_name later replaces it with the
// text and sets `you` afresh.
Result<Device> read_device(json::Reader& r) {
  static constexpr std::array<json::Field, 3> kFields{{{"id"}, {"name"}, {"you", true}}};
  QM_TRY(expect_object(r, "struct Device"));
  Device out;
  QM_TRY(json::read_record(r, "struct Device", kFields, 3, [&](std::size_t i) -> Result<void> {
    if (i == 0) return fields::read(r, out.id);
    if (i == 1) return fields::read(r, out.name);
    return fields::assign(out.you, r.read_bool());
  }));
  return out;
}

std::string session_file_text(const Session& session) {
  std::string out;
  json::Writer writer(out, json::Writer::Style::Pretty);
  write_json(writer, session);
  return out;
}

// Reads both the session file and the plaintext of a sign-in box; the layout of the text makes no
// difference.
Result<Session> session_from_text(std::string_view text) {
  Session session;
  QM_TRY(fields::read_whole(text, kDepth, [&](json::Reader& r) -> Result<void> {
    QM_TRY_ASSIGN(session, read_session(r));
    return {};
  }));
  return session;
}

// The map iterates in key order, so equal maps give equal text however they were filled; an empty
// one gives {}.
std::string vault_plaintext(const Items& items) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [id, item] : items) {
    writer.key(id);
    write_json(writer, item);
  }
  writer.end_object();
  return out;
}

Result<Items> read_vault(std::string_view text) {
  // Filled while reading but returned only after the whole text has been read, so a failure part
  // way never yields a partial map.
  Items items;
  QM_TRY(fields::read_whole(text, kDepth, [&](json::Reader& r) -> Result<void> {
    QM_TRY(expect_object(r, "a map of items"));
    QM_TRY(r.begin_object());
    while (true) {
      QM_TRY_ASSIGN(std::optional<std::string> id, r.next_key());
      // No key means the closing brace was reached, which is the loop's only successful end.
      if (!id) return {};
      // The keys are machine ids, not fixed names, so no field table can catch repeats. Without
      // this check, emplace would silently keep the first item and discard the second.
      if (items.contains(*id)) return json::duplicate_field(*id);
      QM_TRY_ASSIGN(Item item, read_item(r));
      items.emplace(std::move(*id), std::move(item));
    }
  }));
  return items;
}

}  // namespace qm::account
