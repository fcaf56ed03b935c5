#pragma once

#include <string_view>

namespace qm::web {

// The page and its files, carried inside the program and served from there.
std::string_view page();
std::string_view icon();
std::string_view sans_font();
std::string_view serif_font();

}  // namespace qm::web
