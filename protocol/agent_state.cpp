/*
 * Turns an agent's state, with its displays and its strain, into JSON objects and back. The
 * writers emit their members in a fixed order, and the state's writer calls the display's and the
 * strain's for the nested objects. The readers give json::read_record a table of keys and a
 * callback, which takes an index into that table and reads the matching member. A table and its
 * callback therefore have to change together, and the key names have to agree with those the
 * writer uses.
 */
#include "protocol/agent_state.hpp"

#include <array>

#include "protocol/message_fields.hpp"

namespace qm {

void write_json(json::Writer& w, const Display& display) {
  w.begin_object();
  fields::write_u64(w, "id", display.id);
  fields::write(w, "name", display.name);
  w.end_object();
}

void write_json(json::Writer& w, const Strain& strain) {
  w.begin_object();
  fields::write_u64(w, "id", strain.id);
  fields::write(w, "program", strain.program);
  fields::write_u64(w, "megabytes", strain.megabytes);
  fields::write_bool(w, "can_stop", strain.can_stop);
  fields::write(w, "problem", strain.problem);
  w.end_object();
}

void write_json(json::Writer& w, const AgentState& state) {
  w.begin_object();
  fields::write_bool(w, "control_allowed", state.control_allowed);
  fields::write(w, "problem", state.problem);
  // Without displays this still writes `[]`, so the key is present either way.
  w.key("displays");
  w.begin_array();
  for (const Display& display : state.displays) write_json(w, display);
  w.end_array();
  fields::write(w, "machine_id", state.machine_id);
  fields::write(w, "relay_id", state.relay_id);
  fields::write(w, "wake", state.wake);
  fields::write_bool(w, "can_wake", state.can_wake);
  fields::write_bool(w, "can_hear", state.can_hear);
  fields::write_bool(w, "can_share_files", state.can_share_files);
  fields::write_bool(w, "can_meet", state.can_meet);
  // The key is written with or without a strain: null stands for none, and the reader turns null
  // back into an empty optional.
  w.key("strain");
  if (state.strain) {
    write_json(w, *state.strain);
  } else {
    w.null();
  }
  fields::write_bool(w, "can_pulse", state.can_pulse);
  w.end_object();
}

Result<void> read_json(json::Reader& r, Display& out) {
  static constexpr std::array<json::Field, 2> kFields{{{"id"}, {"name"}}};
  // Start from the defaults, so that nothing of an earlier value in `out` survives.
  out = Display{};
  return json::read_record(r, "struct Display", kFields, kFields.size(),
                           [&](std::size_t index) -> Result<void> {
                             if (index == 0) {
                               return fields::assign(out.id, r.read_u32());
                             }
                             return fields::read(r, out.name);
                           });
}

Result<void> read_json(json::Reader& r, Strain& out) {
  static constexpr std::array<json::Field, 5> kFields{
      {{"id"}, {"program"}, {"megabytes"}, {"can_stop"}, {"problem", true}}};
  out = Strain{};
  return json::read_record(r, "struct Strain", kFields, kFields.size(),
                           [&](std::size_t index) -> Result<void> {
                             // The cases are positions in kFields: 0 is "id", 2 is "megabytes",
                             // and the default is left with 4, "problem". A key put in the middle
                             // of the table shifts the cases after it.
                             switch (index) {
                               case 0:
                                 return fields::assign(out.id, r.read_u64());
                               case 1:
                                 return fields::read(r, out.program);
                               case 2:
                                 return fields::assign(out.megabytes, r.read_u64());
                               case 3:
                                 return fields::assign(out.can_stop, r.read_bool());
                               default:
                                 return fields::read(r, out.problem);
                             }
                           });
}

Result<void> read_json(json::Reader& r, AgentState& out) {
  static constexpr std::array<json::Field, 12> kFields{{
      {"control_allowed"},
      {"problem", true},
      {"displays"},
      {"machine_id", true},
      {"relay_id", true},
      {"wake", true},
      {"can_wake", true},
      {"can_hear", true},
      {"can_share_files", true},
      {"can_meet", true},
      {"strain", true},
      {"can_pulse", true},
  }};
  // Members whose keys the text leaves out keep these defaults, so can_pulse, for one, stays false
  // unless the text sets it.
  out = AgentState{};
  auto read_flag = [&](bool& flag) -> Result<void> { return fields::assign(flag, r.read_bool()); };
  return json::read_record(
      r, "struct AgentState", kFields, 3, [&](std::size_t index) -> Result<void> {
        switch (index) {
          case 0:
            return read_flag(out.control_allowed);
          case 1:
            return fields::read(r, out.problem);
          case 2:
            return fields::read_list(r, out.displays,
                                     [&](Display& display) { return read_json(r, display); });
          case 3:
            return fields::read(r, out.machine_id);
          case 4:
            return fields::read(r, out.relay_id);
          case 5:
            return fields::read(r, out.wake);
          case 6:
            return read_flag(out.can_wake);
          case 7:
            return read_flag(out.can_hear);
          case 8:
            return read_flag(out.can_share_files);
          case 9:
            return read_flag(out.can_meet);
          case 10: {
            // read_null consumes the value if it is null. Otherwise it leaves the reader in front
            // of the value, so that the Strain reader below can still begin there.
            QM_TRY_ASSIGN(bool null, r.read_null());
            if (null) {
              out.strain.reset();
              return {};
            }
            // Filled as a local and moved in once complete, so a failure halfway leaves no partial
            // record in out.strain.
            Strain strain;
            QM_TRY(read_json(r, strain));
            out.strain = std::move(strain);
            return {};
          }
          default:
            return read_flag(out.can_pulse);
        }
      });
}

}  // namespace qm
