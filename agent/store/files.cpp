/*
 * Path helpers with which the settings code names, finds and probes its files; a file system
 * failure becomes an empty or shorter list, or false, and not an error.
 */
#include "agent/store/files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "protocol/json/writer.hpp"

namespace qm::store {

std::string label(const std::filesystem::path& path) {
  return json::repair_utf8(path.filename().native());
}

std::filesystem::path with_extension(const std::filesystem::path& path,
                                     std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& folder,
                                                        std::string_view extension) {
  // Gathered in full before returning, so a caller may rename or remove entries while it walks the
  // list.
  std::vector<std::filesystem::path> out;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return out;
  std::string wanted(1, '.');
  wanted.append(extension);
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::filesystem::path& entry = it->path();
    // `extension()` includes the dot, hence the one in `wanted`; a file named just `.json` has no
    // extension and doesn't match.
    if (entry.extension().native() == wanted) out.push_back(entry);
  }
  return out;
}

bool can_look_up(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace qm::store
