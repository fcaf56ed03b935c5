#pragma once
// Number text shared by the reader and the writer.

#include <optional>
#include <string>
#include <string_view>

namespace qm::json {

// The shortest text that reads back as the same double, in the form JSON writers of the
// ryu family use: plain decimals from 1e-5 up to below 1e16 (integral values keep ".0"),
// exponent form outside that ("1e16", "1.5e-7", "1e21"). Not finite: nullopt.
std::optional<std::string> format_double(double value);

// The nearest double to a number token that already matched the JSON grammar. Too large
// in magnitude: nullopt; too small: zero of the token's sign.
std::optional<double> parse_double(std::string_view token);

}  // namespace qm::json
