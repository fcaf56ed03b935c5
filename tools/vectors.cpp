/*
 * Turns hexadecimal text into bytes and a file of key=value lines into a list of maps.
 */
#include "tools/vectors.hpp"

#include <fstream>

namespace qm::tools {

Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<Vector> read_vectors(const std::string& path) {
  std::ifstream in(path);
  std::vector<Vector> out(1);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('#')) continue;
    if (line.empty()) {
      // Several blank lines in a row count as one.
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A trailing blank line, or a file that couldn't be opened, leaves an empty entry at the end.
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace qm::tools
