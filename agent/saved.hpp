#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "protocol/result.hpp"

namespace qm::json {
class Reader;
class Writer;
}  // namespace qm::json

namespace qm::agent {

// One viewer the owner chose to let in always.
struct Viewer {
  std::string name;
  std::array<std::uint8_t, 32> key{};

  bool operator==(const Viewer&) const = default;
};

// Outside access through the relay.
struct Outside {
  bool on = false;
  std::string secret;  // made the first time outside access is switched on; never shown
  std::string room;    // the room the relay gave last time; empty until one is known

  bool operator==(const Outside&) const = default;
};

// The sharing state kept in `sharing.json`.
struct Saved {
  std::string machine_id;
  bool allow_control = true;
  std::map<std::string, Viewer> viewers;  // credential id -> viewer, ascending byte order
  Outside outside;
  bool stay_awake = true;
  bool browser = false;

  // A state for a computer that never shared before: a new machine id, control allowed,
  // nobody known, outside access off, kept awake, no browsers.
  static Result<Saved> fresh();

  bool operator==(const Saved&) const = default;
};

inline constexpr const char* SAVED_FILE = "sharing.json";

void write_json(json::Writer& writer, const Saved& saved);
// Reads one Saved object at the reader's position; the caller finishes the document.
Result<Saved> read_saved(json::Reader& reader);

// `<folder>/sharing.json` through the sealed store: nullopt when the file doesn't exist.
Result<std::optional<Saved>> load_saved(const std::filesystem::path& folder);
Result<void> save_saved(const std::filesystem::path& folder, const Saved& saved);

}  // namespace qm::agent
