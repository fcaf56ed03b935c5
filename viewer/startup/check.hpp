#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace qm::viewer {

// The self-check behind --check: returns its report as text and does not fail.
using SelfCheck = std::function<std::string()>;
// The report until the agent's own self-check is part of the program.
std::string self_check_not_built();

// Writes the report to the path, creating or replacing the file.
Result<void> write_check_report(const std::filesystem::path& path, std::string_view report);

}  // namespace qm::viewer
