/*
 * Turns a file name given by a sender into one that can be stored. char_at reads characters
 * forwards and last_char_start finds them backwards; the steps that filter, shorten and trim white
 * space go through these two, so that a well-formed character is not split. clean_file_name drops
 * the folders first, then filters, shortens and trims, and looks for device names last, because an
 * earlier step can uncover one.
 */
#include "client/files/names.hpp"

#include <cstdint>

#include "client/files/limits.hpp"

namespace qm::files {
namespace {

struct Char {
  char32_t code;
  std::size_t length;
};

// One character of UTF-8 text at `at`. A byte that does not start a well-formed sequence
// counts as a character of its own, so that any text can be walked.
Char char_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 1;
  char32_t code = lead;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // they count as single characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {lead, 1};
  }
  if (at + length > text.size()) return {lead, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
    // E2 80 A8 gives 2, then 0x80, then 0x2028, the line separator.
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, length};
}

// The start of the character that ends just before `end`.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  // Needs `end` above zero, or the subtraction wraps.
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) --at;
  // In "a" followed by a stray 0x80 the walk back reaches "a", whose length is 1 and not 2, so the
  // stray byte alone is the last character.
  if (char_at(text, at).length == end - at) return at;
  return end - 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const Char c = char_at(text, 0);
    if (!is_white_space(c.code)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    const std::size_t start = last_char_start(text, text.size());
    if (!is_white_space(char_at(text, start).code)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_reserved_device(std::string_view text) {
  // Only the part before the first dot counts, so "nul.tar.gz" is caught as NUL.
  const std::string_view stem = text.substr(0, text.find('.'));
  std::string upper;
  for (char c : stem.substr(0, 3)) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  if (stem.size() == 3) return upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
  if (stem.size() == 4) return upper == "COM" || upper == "LPT";
  return false;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const Char c = char_at(name, at);
    const bool control = c.code < 32 || (c.code >= 127 && c.code <= 159);
    // Without the length test U+013A would be cut to 0x3A and dropped as a colon.
    const bool forbidden =
        c.length == 1 && std::string_view("<>:\"|?*").find(char(c.code)) != std::string_view::npos;
    if (!control && !forbidden) out.append(name.substr(at, c.length));
    at += c.length;
  }
  return out;
}

std::string clean_file_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string text = safe_file_name(name);

  while (text.size() > MAX_NAME_BYTES) {
    const std::size_t dot = text.rfind('.');
    // The character before the dot goes while the extension, dot included, is under 20 bytes. Once
    // the dot is at the start, the end is cut instead.
    if (dot != std::string::npos && dot > 0 && text.size() - dot < 20) {
      const std::size_t start = last_char_start(text, dot);
      text.erase(start, dot - start);
    } else {
      text.erase(last_char_start(text, text.size()));
    }
  }

  std::string_view view = trim(text);
  while (!view.empty() && view.front() == '.') view.remove_prefix(1);
  while (!view.empty() && (view.back() == '.' || view.back() == ' ')) view.remove_suffix(1);

  if (view.empty() || is_reserved_device(view)) {
    // An empty view gives "File " and the trim takes its space; "con.txt" becomes "File con.txt".
    return std::string(trim("File " + std::string(view)));
  }
  return std::string(view);
}

}  // namespace qm::files
