#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.hpp"

namespace qm::tools {

// Hexadecimal text (either case) as bytes; the test's own data, so it is trusted.
Bytes unhex(std::string_view hex);

// One entry of a known-answer file: its key=value lines.
using Vector = std::map<std::string, std::string>;

// The entries of a file of key=value lines, entries separated by blank lines, '#' comments.
std::vector<Vector> read_vectors(const std::string& path);

}  // namespace qm::tools
