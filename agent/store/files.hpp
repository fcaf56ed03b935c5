#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::store {

// The label of a file: its file name as text (bytes that are not UTF-8 become U+FFFD), or the
// empty text for a path without a file name. A sealed file opens only under its label.
std::string label(const std::filesystem::path& path);

// The path with its extension replaced: machines.json with "tmp" gives machines.tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// The folder's entries whose extension is exactly `extension` (byte for byte, so case
// matters), in the order the listing gives them. A folder that can't be listed and an entry
// that can't be read are skipped.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& folder,
                                                        std::string_view extension);

// Whether anything is at the path (a symbolic link counts, even one that leads nowhere).
bool can_look_up(const std::filesystem::path& path);

}  // namespace qm::store
