/*
 * Passes the report's bytes to `write_replace` and hands back its result unchanged.
 */
#include "viewer/startup/check.hpp"

#include "platform/write_replace.hpp"

namespace qm::viewer {

Result<void> write_check_report(const std::filesystem::path& path, std::string_view report) {
  return write_replace(path, as_bytes(report));
}

}  // namespace qm::viewer
