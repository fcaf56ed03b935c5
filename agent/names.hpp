#pragma once

#include <string>
#include <string_view>

namespace qm::agent {

// The longest name a newcomer may show the owner, in characters.
inline constexpr std::size_t NAME_LIMIT = 60;

// A newcomer's name as the owner may see it: control characters and the invisible or
// direction-changing ones that could disguise it removed, at most NAME_LIMIT characters,
// "Someone" when nothing but white space is left. Bytes that are not UTF-8 are dropped.
std::string clean_name(std::string_view name);

// The text without the characters that draw nothing or turn the text around (controls,
// zero-width and direction overrides), which could make one name pass for another. Bytes that
// are not UTF-8 become U+FFFD.
std::string without_hidden(std::string_view text);

// The same filter without the stand-in: at most `limit` characters, and empty when nothing
// is left.
std::string filter_name(std::string_view name, std::size_t limit = NAME_LIMIT);

// Lower case for ordering names (the common alphabets; other characters stay as they are).
std::string lower_case(std::string_view text);

}  // namespace qm::agent
