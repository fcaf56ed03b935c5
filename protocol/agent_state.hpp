#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.hpp"

namespace qm {

namespace json {
class Reader;
class Writer;
}  // namespace json

// One display of the shared computer that a viewer can ask to see.
struct Display {
  std::uint32_t id = 0;
  std::string name;

  bool operator==(const Display&) const = default;
};

// The program that strains the shared computer's memory.
struct Strain {
  std::uint64_t id = 0;
  std::string program;
  std::uint64_t megabytes = 0;  // mebibytes, rounded down
  bool can_stop = false;
  std::optional<std::string> problem;

  bool operator==(const Strain&) const = default;
};

// What a viewer knows of the shared computer beyond its pictures. The defaults are what a
// reader takes for keys left out: none of the optional features offered.
struct AgentState {
  bool control_allowed = false;
  std::optional<std::string> problem;
  std::vector<Display> displays;
  std::optional<std::string> machine_id;
  std::optional<std::string> relay_id;
  std::vector<std::string> wake;
  bool can_wake = false;
  bool can_hear = false;
  bool can_share_files = false;
  bool can_meet = false;
  std::optional<Strain> strain;
  bool can_pulse = false;

  bool operator==(const AgentState&) const = default;
};

void write_json(json::Writer& writer, const Display& display);
void write_json(json::Writer& writer, const Strain& strain);
void write_json(json::Writer& writer, const AgentState& state);
Result<void> read_json(json::Reader& reader, Display& out);
Result<void> read_json(json::Reader& reader, Strain& out);
Result<void> read_json(json::Reader& reader, AgentState& out);

}  // namespace qm
