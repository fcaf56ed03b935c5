#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace qm::viewer {

// Writes the report to the path, creating or replacing the file.
Result<void> write_check_report(const std::filesystem::path& path, std::string_view report);

}  // namespace qm::viewer
