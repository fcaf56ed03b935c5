#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/result.hpp"
#include "viewer/startup/single_instance.hpp"

namespace qm::viewer {

// The largest window side, in points, that `--size` asks for; larger values are cut to it.
inline constexpr float kLargestSide = 16384;

// What the command line and the folder steps of start-up decided.
struct StartOptions {
  std::optional<std::uint64_t> demo;  // demo mode with that many demo computers
  std::optional<std::string> show;    // a scene to show at start
  std::optional<std::string> screenshot;
  std::optional<float> intro;                   // the intro stands still at this moment
  std::optional<std::pair<float, float>> size;  // initial inner size in points
  bool background = false;                      // started by the login item
  bool keys_renewed = false;                    // the vault key had been lost
  std::optional<Instance> instance;             // the single running copy; none in demo
};

// `--check` with the file to write the self-check's report to.
struct CheckRequest {
  std::string path;
};

using CommandLine = std::variant<CheckRequest, StartOptions>;

// Reads the arguments after the program's path. Errors are the texts the program ends with.
Result<CommandLine> parse_command_line(std::span<const std::string> args);

// A floating-point number in the command line's decimal forms ("3", "2.5", "1e1", "+4",
// "inf", "nan"); "invalid float literal" or "cannot parse float from empty string".
Result<double> read_float(std::string_view text);

}  // namespace qm::viewer
