#include "viewer/startup/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qm::viewer {
namespace {

std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A window side: finite and above zero, cut to the largest side. A value that is a number
// but no usable side is refused with the option's own text.
Result<float> read_side(std::string_view text) {
  QM_TRY_ASSIGN(double value, read_float(text));
  if (!std::isfinite(value) || !(value > 0)) return fail("--size needs WIDTHxHEIGHT");
  return static_cast<float>(std::min<double>(value, kLargestSide));
}

}  // namespace

Result<double> read_float(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own but a minus; a second sign is not a number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
    return fail("invalid float literal");
  }
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return fail("invalid float literal");
  if (error == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod rounds it to infinity or zero, as the
    // number reader does.
    value = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (error != std::errc()) {
    return fail("invalid float literal");
  }
  return negative ? -value : value;
}

Result<CommandLine> parse_command_line(std::span<const std::string> args) {
  StartOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (arg == "--check") {
      if (!value) return fail("--check needs a file to write");
      return CommandLine(CheckRequest{*value});
    } else if (arg == "--demo") {
      std::optional<std::uint64_t> count = value ? read_count(*value) : std::nullopt;
      if (!count) return fail("--demo needs a number");
      options.demo = count;
      ++i;
    } else if (arg == "--show" || arg == "--screenshot") {
      std::optional<std::string>& slot = arg == "--show" ? options.show : options.screenshot;
      slot = value ? std::optional<std::string>(*value) : std::nullopt;
      if (value) ++i;
    } else if (arg == "--intro") {
      if (!value) return fail("--intro needs a number of seconds");
      auto seconds = read_float(*value);
      // A moment that no float holds is no moment of the intro.
      if (!seconds || !std::isfinite(static_cast<float>(*seconds))) {
        return fail("--intro needs a number of seconds");
      }
      options.intro = static_cast<float>(*seconds);
      ++i;
    } else if (arg == "--size") {
      const std::size_t x = value ? value->find('x') : std::string::npos;
      if (x == std::string::npos) return fail("--size needs WIDTHxHEIGHT");
      QM_TRY_ASSIGN(float width, read_side(std::string_view(*value).substr(0, x)));
      QM_TRY_ASSIGN(float height, read_side(std::string_view(*value).substr(x + 1)));
      options.size = std::pair{width, height};
      ++i;
    } else if (arg == "--background") {
      options.background = true;
    } else {
      return fail("unknown option " + arg);
    }
  }
  return CommandLine(std::move(options));
}

}  // namespace qm::viewer
