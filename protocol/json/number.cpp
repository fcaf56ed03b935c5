/*
 * Converts between doubles and JSON number text. format_double takes the shortest digits from
 * std::to_chars and lays them out again by the place of the decimal point; parse_double leaves the
 * conversion to std::from_chars and itself settles just the tokens reported as out of range.
 */
#include "protocol/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace qm::json {

std::optional<std::string> format_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  std::string out;
  // The sign is taken off first, so the layout below deals with magnitudes alone and negative zero
  // comes out as "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)error;  // 64 bytes always hold a double
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi copes with the sign and leading zeros of "+03", but needs the terminated copy.
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  // The value is 0.digits * 10^point.
  int point = exponent + 1;
  // 1500 has the digits "15" and point 4, so two zeros and ".0" are added: "1500.0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 12.5 has the digits "125" and point 2: "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00015 has the digits "15" and point -3: three zeros follow "0.".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::optional<double> parse_double(std::string_view token) {
  double value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error == std::errc()) return value;
  // Out of range: decide between overflow and underflow from the decimal exponent of the
  // first significant digit.
  bool negative = !token.empty() && token[0] == '-';
  long long position = 0;  // of the first significant digit, relative to the decimal point
  bool seen_point = false;
  bool found = false;
  long long integer_digits = 0;
  std::size_t i = negative ? 1 : 0;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    char c = token[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++integer_digits;
    if (!found && c != '0') {
      found = true;
      position = seen_point ? -static_cast<long long>(i - token.find('.')) : 0;
    }
  }
  // A significand of zeros is zero whatever the exponent says.
  if (!found) return negative ? -0.0 : 0.0;
  long long exponent = 0;
  if (i < token.size()) {
    std::string_view digits = token.substr(i + 1);
    bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = exponent * 10 + (c - '0');
      // Stopping here also keeps a very long exponent from overflowing `exponent`.
      if (exponent > 1000000000) break;  // far beyond any double either way
    }
    if (minus) exponent = -exponent;
  }
  // "1e400" gives 1 + 400, an overflow; "0.001e-400" gives -3 - 400, so zero. Only the sign of the
  // sum matters.
  long long magnitude = (position == 0 ? integer_digits : position) + exponent;
  if (magnitude > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

}  // namespace qm::json
