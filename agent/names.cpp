/*
 * Makes names fit to show and to compare. The text functions decode one code point at a time with
 * next_code_point, let hidden, white_space or lower decide about it, and write it back with
 * append_utf8. They differ in what becomes of bytes that aren't UTF-8: filter_name drops them,
 * without_hidden marks them and lower_case copies them as they are. The computer's own name comes
 * from the host name, with a fixed text when there is none.
 */
#include "agent/names.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/json/writer.hpp"

namespace qm::agent {
namespace {

// Decodes one UTF-8 sequence at `at`, moving past it; nullopt (and one byte skipped) when
// the bytes there are not a valid sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // Read without a check, so `at` must be inside the text; the callers' loop conditions see to
  // that.
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. `least` is the
    // smallest value that needs this length.
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    ++at;
    return std::nullopt;
  }
  if (at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) {
      // Only the lead is skipped, and the bytes after it are tried again. E2 82 41 gives two
      // failures and then "A", so a cut-off sequence doesn't swallow the character behind it.
      ++at;
      return std::nullopt;
    }
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  // The lead byte alone can't rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000, past the last code point.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    ++at;
    return std::nullopt;
  }
  at += length;
  return value;
}

// Doesn't check its input, so callers must pass a valid code point. U+00E9 becomes C3 (0xc0 | 3)
// and A9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Characters that draw nothing or turn the text around: a name holding them could pass
// itself off as another.
bool hidden(char32_t c) {
  // U+200D, the zero-width joiner, is in the range from U+200B, so an emoji built from several
  // joined ones falls apart into its pieces.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x206f) || c == 0xfeff;
}

bool white_space(char32_t c) {
  // Tab and line feed are missing because hidden covers them; the test is meant for text that has
  // already been filtered.
  return c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x205f ||
         c == 0x3000;
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // U+00D7 is the multiplication sign, in the middle of the capitals but without a small form.
  if ((c >= 0xc0 && c <= 0xde && c != 0xd7)) return c + 32;
  // The small form of this letter lies back in Latin-1, so the pairing rule below would get it
  // wrong.
  if (c == 0x178) return 0xff;
  // The code points left out have no partner next to them; U+0130 would otherwise turn into the
  // dotless i at U+0131.
  if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17f) {
    // Latin Extended-A pairs capital and small letters side by side; the run from U+0139
    // to U+0148 and from U+0179 starts on an odd code point.
    const bool odd_run = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    // In the usual run capitals are even, so U+0100 becomes U+0101; in the odd runs U+0139 becomes
    // U+013A.
    if (odd_run ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  // U+03A2 is an unassigned gap among the Greek capitals.
  if (c >= 0x391 && c <= 0x3ab && c != 0x3a2) return c + 32;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  // These Cyrillic capitals sit before the main alphabet and their small letters after it, so the
  // distance is 80: U+0401 becomes U+0451.
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  return c;
}

}  // namespace

std::string filter_name(std::string_view name, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts kept characters, not bytes, so 60 of them can take up to 240 bytes. Dropped
  // ones don't use it up.
  for (std::size_t at = 0; at < name.size() && kept < limit;) {
    const std::optional<char32_t> c = next_code_point(name, at);
    if (!c || hidden(*c)) continue;
    append_utf8(out, *c);
    ++kept;
  }
  return out;
}

std::string without_hidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c) {
      // One mark for each skipped byte, so the result can grow longer than the input.
      append_utf8(out, 0xfffd);
    } else if (!hidden(*c)) {
      append_utf8(out, *c);
    }
  }
  return out;
}

std::string computer_name_from(std::string_view host) {
  std::string name = json::repair_utf8(host);
  // "studio.local" becomes "studio", while ".local" leaves nothing and gets the fixed text.
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return "This computer";
  return name;
}

std::string computer_name() {
  std::array<char, 256> host{};
  // A name that was cut short may come back without its ending zero. The array starts zeroed and
  // its last byte is held back, so the string still ends inside it.
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return computer_name_from(std::string_view(host.data()));
}

std::string clean_name(std::string_view name) {
  std::string out = filter_name(name);
  for (std::size_t at = 0; at < out.size();) {
    const std::optional<char32_t> c = next_code_point(out, at);
    // One visible character is enough, and the name is returned untrimmed, with its spaces.
    if (c && !white_space(*c)) return out;
  }
  return "Someone";
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c) {
      // Copying the raw bytes keeps file paths that aren't UTF-8 intact apart from their letters'
      // case.
      out.append(text.substr(start, at - start));
      continue;
    }
    append_utf8(out, lower(*c));
  }
  return out;
}

}  // namespace qm::agent
