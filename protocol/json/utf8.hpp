#pragma once
// UTF-8 checking shared by the reader (which refuses bad text) and the writer (which
// repairs it).

#include <cstddef>
#include <string_view>

namespace qm::json::utf8 {

// The length of the well-formed UTF-8 sequence that starts at text[pos] (1 to 4), or, when
// none starts there, minus the length of its maximal ill-formed subpart (-1 to -3): the
// bytes that one U+FFFD replaces. Overlong forms, encoded surrogates and code points above
// U+10FFFF are ill-formed.
inline int sequence_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80;  // the range of the byte after the lead
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return -i;
    unsigned char next = byte(pos + i);
    if (next < low || next > high) return -i;
    low = 0x80;
    high = 0xbf;
  }
  return length;
}

}  // namespace qm::json::utf8
