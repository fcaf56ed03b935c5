/*
 * Converts the sharing state to and from JSON and hands it to the sealed store. Reading goes down
 * through nested record readers that fill a local object, and the first error is returned up
 * through them, so a caller gets a complete state or none. write_json() spells the same field
 * names as the readers' tables; a name changed in one place must change in the other.
 */
#include "agent/saved.hpp"

#include <array>

#include "agent/store/sealed.hpp"
#include "protocol/credential.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/pairing.hpp"

namespace qm::agent {
namespace {

// Wraps the reader's call, as read_bool() below does, so that the branches of a record callback
// share one return type, Result<void>.
Result<void> read_string(json::Reader& r, std::string& out) {
  QM_TRY_ASSIGN(out, r.read_string());
  return {};
}

Result<void> read_bool(json::Reader& r, bool& out) {
  QM_TRY_ASSIGN(out, r.read_bool());
  return {};
}

Result<void> read_viewer(json::Reader& r, Viewer& out) {
  // The index given to the callback counts positions in this table, so reordering it means
  // changing the callback too.
  static constexpr std::array<json::Field, 2> kFields{{{"name"}, {"key"}}};
  return json::read_record(r, "struct Viewer", kFields, 2, [&](std::size_t index) {
    return index == 0 ? read_string(r, out.name) : read_key_json(r, out.key);
  });
}

Result<void> read_outside(json::Reader& r, Outside& out) {
  static constexpr std::array<json::Field, 3> kFields{{{"on"}, {"secret"}, {"room"}}};
  return json::read_record(r, "struct Outside", kFields, 3, [&](std::size_t index) {
    switch (index) {
      case 0:
        return read_bool(r, out.on);
      case 1:
        return read_string(r, out.secret);
      default:
        return read_string(r, out.room);
    }
  });
}

Result<void> read_viewers(json::Reader& r, std::map<std::string, Viewer>& out) {
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  // Checked before begin_object() so that the error can describe the value found in place of a
  // map.
  if (kind != json::Kind::Object) return json::invalid_type(r.describe_next(), "a map");
  QM_TRY(r.begin_object());
  while (true) {
    QM_TRY_ASSIGN(std::optional<std::string> id, r.next_key());
    if (!id) return {};
    // Our own writer never repeats an id: a repeat means the file was changed by hand.
    if (out.contains(*id)) return fail("duplicate viewer `" + *id + "`");
    // A new Viewer for each id keeps one entry's values out of the next.
    Viewer viewer;
    QM_TRY(read_viewer(r, viewer));
    out.emplace(std::move(*id), std::move(viewer));
  }
}

}  // namespace

Result<Saved> Saved::fresh() {
  Saved saved;
  // Only the id is set here; the rest keeps the defaults in Saved. If no random id can be made,
  // the caller gets the error, not a state with an empty id.
  QM_TRY_ASSIGN(saved.machine_id, pairing::random_id());
  return saved;
}

void write_json(json::Writer& w, const Saved& saved) {
  w.begin_object();
  w.key("machine_id");
  w.string(saved.machine_id);
  w.key("allow_control");
  w.boolean(saved.allow_control);
  w.key("viewers");
  w.begin_object();
  // The map is walked in ascending id order, so equal states write their viewers in the same
  // order.
  for (const auto& [id, viewer] : saved.viewers) {
    w.key(id);
    w.begin_object();
    w.key("name");
    w.string(viewer.name);
    w.key("key");
    write_key_json(w, viewer.key);
    w.end_object();
  }
  w.end_object();
  w.key("outside");
  w.begin_object();
  w.key("on");
  w.boolean(saved.outside.on);
  w.key("secret");
  w.string(saved.outside.secret);
  w.key("room");
  w.string(saved.outside.room);
  w.end_object();
  w.key("stay_awake");
  w.boolean(saved.stay_awake);
  w.key("browser");
  w.boolean(saved.browser);
  w.end_object();
}

Result<Saved> read_saved(json::Reader& r) {
  static constexpr std::array<json::Field, 6> kFields{{{"machine_id"},
                                                       {"allow_control"},
                                                       {"viewers"},
                                                       {"outside", true},
                                                       {"stay_awake", true},
                                                       {"browser", true}}};
  // A field the callback isn't called for keeps its default, for example stay_awake true and
  // browser false.
  Saved saved;
  QM_TRY(json::read_record(r, "struct Saved", kFields, 3, [&](std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return read_string(r, saved.machine_id);
      case 1:
        return read_bool(r, saved.allow_control);
      case 2:
        return read_viewers(r, saved.viewers);
      case 3:
        return read_outside(r, saved.outside);
      case 4:
        return read_bool(r, saved.stay_awake);
      default:
        return read_bool(r, saved.browser);
    }
  }));
  return saved;
}

Result<std::optional<Saved>> load_saved(const std::filesystem::path& folder) {
  return store::load_sealed<Saved>(folder / SAVED_FILE,
                                   [](json::Reader& r) { return read_saved(r); });
}

Result<void> save_saved(const std::filesystem::path& folder, const Saved& saved) {
  return store::save_sealed(folder / SAVED_FILE, [&](json::Writer& w) { write_json(w, saved); });
}

}  // namespace qm::agent
