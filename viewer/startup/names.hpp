#pragma once

#include <string>
#include <string_view>

namespace qm::viewer {

// A name of a computer, person, file, display or program as the window shows it: without the
// characters that draw nothing or turn the text around, and cut to its first 21 characters
// followed by "…" when more than 22 are left.
std::string shorten_name(std::string_view name);

}  // namespace qm::viewer
