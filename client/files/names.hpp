#pragma once

#include <string>
#include <string_view>

namespace qm::files {

// The name without control characters (U+0000-U+001F, U+007F-U+009F) and without
// < > : " | ? *, which other systems cannot store.
std::string safe_file_name(std::string_view name);

// The name a received file is saved under, before it is made unique: only the last
// component of whatever path the sender gave, made safe, at most MAX_NAME_BYTES long
// (keeping a short extension), without leading dots or trailing dots and spaces, and with
// "File " before an empty name or a reserved device name. The result never names a
// folder other than the one it is saved in.
std::string clean_file_name(std::string_view name);

}  // namespace qm::files
