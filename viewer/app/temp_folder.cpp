/*
 * Makes a uniquely named folder and deletes it with its contents when the owning object goes.
 */
#include "viewer/app/temp_folder.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace qm::viewer {

Result<std::unique_ptr<TempFolder>> TempFolder::make() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? std::filesystem::path(tmp) : "/tmp";
  std::string pattern = (base / "quillmere-demo-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards the pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno("making " + pattern);
  return std::unique_ptr<TempFolder>(new TempFolder(pattern));
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qm::viewer
