#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/credential.hpp"
#include "protocol/result.hpp"
#include "protocol/socket_address.hpp"
#include "viewer/draw/colour.hpp"

namespace qm::json {
class Reader;
class Writer;
}  // namespace qm::json

namespace qm::viewer {

// How far the first-run steps got.
enum class Setup : std::uint8_t { Welcome = 0, Find = 1, Share = 2, Done = 3 };

// One saved computer.
struct SavedMachine {
  std::string name;
  std::string os;
  SocketAddress addr;  // 0.0.0.0:0 when it was paired through the relay
  std::optional<std::string> machine_id;
  Credential credential;
  std::optional<std::string> relay_id;
  std::vector<std::string> wake;  // hardware addresses for Wake-on-LAN
  std::optional<std::uint64_t> color;

  bool operator==(const SavedMachine&) const = default;
};

// The body of machines.json.
struct Saved {
  bool sharing = false;
  std::vector<SavedMachine> machines;
  Setup setup = Setup::Welcome;

  bool operator==(const Saved&) const = default;
};

inline constexpr const char* MACHINES_FILE = "machines.json";

void write_json(json::Writer& writer, const Saved& saved);
// Reads one Saved object at the reader's position; the caller finishes the document.
Result<Saved> read_saved(json::Reader& reader);

// `<folder>/machines.json` through the sealed store: nullopt when the file doesn't exist.
Result<std::optional<Saved>> load_machines(const std::filesystem::path& folder);
Result<void> save_machines(const std::filesystem::path& folder, const Saved& saved);

// The accent colours of saved computers.
inline constexpr std::array<draw::Colour, 6> kPalette{{
    {255, 122, 48},
    {122, 92, 250},
    {22, 178, 120},
    {236, 72, 130},
    {18, 152, 200},
    {240, 178, 20},
}};
// Entry `color` modulo 6 of the palette; the first without a colour.
draw::Colour accent(std::optional<std::uint64_t> color);
// Gives every computer without a colour, in list order, the palette entry that the fewest
// computers of the list hold at that moment (the lowest on a tie; 6 and above count for none).
void give_colours(std::vector<std::optional<std::uint64_t>*> colours);
void give_colours(std::vector<SavedMachine>& machines);

}  // namespace qm::viewer
