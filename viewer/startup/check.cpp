#include "viewer/startup/check.hpp"

#include "platform/write_replace.hpp"

namespace qm::viewer {

std::string self_check_not_built() {
  return "Quillmere self-check\nThe self-check is not part of this build yet: nothing was "
         "checked.\n";
}

Result<void> write_check_report(const std::filesystem::path& path, std::string_view report) {
  return write_replace(path, as_bytes(report));
}

}  // namespace qm::viewer
