/*
 * Converts the saved computers to and from JSON, stores them through the sealed store, and picks
 * their accent colours. Loading goes from load_machines through read_saved to a reader per field,
 * and the first error travels back up through QM_TRY. Saving runs the other way, with write_json
 * setting the layout, so its keys and names must match the field tables of the readers. Colours
 * are separate from both: give_colours fills the gaps in a list, and accent turns a stored number
 * into a palette entry.
 */
#include "viewer/startup/saved.hpp"

#include <algorithm>
#include <string_view>

#include "agent/store/sealed.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/message_fields.hpp"

namespace qm::viewer {
namespace {

// Indexed by the value of Setup when writing and cast back to Setup when reading, so the order
// must stay that of the enum: Share is 2 in both.
constexpr std::array<std::string_view, 4> kSetupNames{"Welcome", "Find", "Share", "Done"};

// Looks at the kind before reading, so a number or null is reported as a wrong type, while a
// string that isn't an address is reported as a wrong value with its text. The target changes only
// after a successful parse.
Result<void> read_address(json::Reader& r, SocketAddress& out) {
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  if (kind != json::Kind::String) return json::invalid_type(r.describe_next(), "socket address");
  QM_TRY_ASSIGN(std::string text, r.read_string());
  auto parsed = SocketAddress::parse(text);
  if (!parsed) {
    return fail("invalid value: string \"" + json::printable(text) + "\", expected socket address");
  }
  out = *parsed;
  return {};
}

Result<void> read_wake(json::Reader& r, std::vector<std::string>& out) {
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  if (kind != json::Kind::Array) return json::invalid_type(r.describe_next(), "a sequence");
  QM_TRY(r.begin_array());
  // The elements read here replace what the list held; they aren't added to it.
  out.clear();
  while (true) {
    QM_TRY_ASSIGN(bool more, r.next_element());
    if (!more) return {};
    QM_TRY_ASSIGN(std::string address, r.read_string());
    out.push_back(std::move(address));
  }
}

// Null means no colour. Numbers beyond the palette are accepted as they are, since accent wraps
// them.
Result<void> read_color(json::Reader& r, std::optional<std::uint64_t>& out) {
  QM_TRY_ASSIGN(bool null, r.read_null());
  if (null) {
    out.reset();
    return {};
  }
  QM_TRY_ASSIGN(out, r.read_u64());
  return {};
}

Result<void> read_setup(json::Reader& r, Setup& out) {
  QM_TRY_ASSIGN(json::Variant variant, json::read_variant_name(r, kSetupNames));
  // In the object form the name is a key, so its value and the object's end must be consumed too
  // before the next field can be read.
  if (variant.form == json::VariantForm::Object) {
    QM_TRY(json::read_unit_value(r, "unit variant"));
    QM_TRY(json::end_variant(r));
  }
  out = static_cast<Setup>(variant.index);
  return {};
}

Result<void> read_machine(json::Reader& r, SavedMachine& out) {
  static constexpr std::array<json::Field, 8> kFields{{{"name"},
                                                       {"os"},
                                                       {"addr"},
                                                       {"machine_id", true},
                                                       {"credential"},
                                                       {"relay_id", true},
                                                       {"wake", true},
                                                       {"color", true}}};
  // The index is the position in kFields, so a new field needs its table entry and its case at the
  // same position; default stands for the last one, color.
  return json::read_record(r, "struct SavedMachine", kFields, 5,
                           [&](std::size_t index) -> Result<void> {
                             switch (index) {
                               case 0:
                                 return fields::read(r, out.name);
                               case 1:
                                 return fields::read(r, out.os);
                               case 2:
                                 return read_address(r, out.addr);
                               case 3:
                                 return fields::read(r, out.machine_id);
                               case 4:
                                 return read_json(r, out.credential);
                               case 5:
                                 return fields::read(r, out.relay_id);
                               case 6:
                                 return read_wake(r, out.wake);
                               default:
                                 return read_color(r, out.color);
                             }
                           });
}

Result<void> read_machines(json::Reader& r, std::vector<SavedMachine>& out) {
  QM_TRY_ASSIGN(json::Kind kind, r.peek());
  if (kind != json::Kind::Array) return json::invalid_type(r.describe_next(), "a sequence");
  QM_TRY(r.begin_array());
  while (true) {
    QM_TRY_ASSIGN(bool more, r.next_element());
    if (!more) return {};
    SavedMachine machine;
    QM_TRY(read_machine(r, machine));
    out.push_back(std::move(machine));
  }
}

void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

void write_json(json::Writer& w, const Saved& saved) {
  w.begin_object();
  w.key("sharing");
  w.boolean(saved.sharing);
  w.key("machines");
  w.begin_array();
  for (const SavedMachine& m : saved.machines) {
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("os");
    w.string(m.os);
    w.key("addr");
    w.string(m.addr.to_string());
    w.key("machine_id");
    write_optional(w, m.machine_id);
    w.key("credential");
    write_json(w, m.credential);
    w.key("relay_id");
    write_optional(w, m.relay_id);
    w.key("wake");
    w.begin_array();
    for (const std::string& address : m.wake) w.string(address);
    w.end_array();
    w.key("color");
    if (m.color) {
      w.u64(*m.color);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("setup");
  w.string(kSetupNames[static_cast<std::size_t>(saved.setup)]);
  w.end_object();
}

Result<Saved> read_saved(json::Reader& r) {
  static constexpr std::array<json::Field, 3> kFields{{{"sharing"}, {"machines"}, {"setup", true}}};
  Saved saved;
  QM_TRY(json::read_record(r, "struct Saved", kFields, 2, [&](std::size_t index) -> Result<void> {
    switch (index) {
      case 0: {
        QM_TRY_ASSIGN(saved.sharing, r.read_bool());
        return {};
      }
      case 1:
        return read_machines(r, saved.machines);
      default:
        return read_setup(r, saved.setup);
    }
  }));
  return saved;
}

Result<std::optional<Saved>> load_machines(const std::filesystem::path& folder) {
  return store::load_sealed<Saved>(folder / MACHINES_FILE,
                                   [](json::Reader& r) { return read_saved(r); });
}

Result<void> save_machines(const std::filesystem::path& folder, const Saved& saved) {
  return store::save_sealed(folder / MACHINES_FILE, [&](json::Writer& w) { write_json(w, saved); });
}

draw::Colour accent(std::optional<std::uint64_t> color) {
  // Without the modulo a stored 8 would index past the six entries; with it, 8 gives entry 2.
  return kPalette[color ? *color % kPalette.size() : 0];
}

void give_colours(std::vector<std::optional<std::uint64_t>*> colours) {
  for (std::optional<std::uint64_t>* colour : colours) {
    if (*colour) continue;
    // Counted anew for each gap, so a colour given a moment ago weighs on the next choice. With 0,
    // none, none the counts are 1,0,0,0,0,0 and the first gap gets 1; then they are 1,1,0,0,0,0
    // and the second gets 2.
    std::array<std::size_t, kPalette.size()> held{};
    for (const std::optional<std::uint64_t>* other : colours) {
      if (*other && **other < held.size()) ++held[**other];
    }
    *colour = static_cast<std::uint64_t>(std::min_element(held.begin(), held.end()) - held.begin());
  }
}

void give_colours(std::vector<SavedMachine>& machines) {
  std::vector<std::optional<std::uint64_t>*> colours;
  // The pointers lead into the vector, which must not grow or shrink until the colours are
  // written.
  for (SavedMachine& m : machines) colours.push_back(&m.color);
  give_colours(std::move(colours));
}

}  // namespace qm::viewer
