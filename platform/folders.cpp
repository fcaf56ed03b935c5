/*
 * Finds per-user folders from environment variables, which are read through a lookup function
 * passed in, so a caller can supply its own values. Each folder function tries its specific
 * setting first and falls back to a path under the home folder. The downloads lookup goes one step
 * further: it finds the settings folder, reads a text file there and hands the contents to a line
 * parser that touches neither the environment nor the disk.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qm::folders {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> home(const Environment& env) {
  std::optional<std::string> value = env("HOME");
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

Result<std::filesystem::path> application_data(const Environment& env) {
  if (std::optional<std::string> data = env("XDG_DATA_HOME")) {
    std::filesystem::path path(*data);
    // An empty or relative value is passed over as if unset.
    if (path.is_absolute()) return path;
  }
  std::optional<std::filesystem::path> user_home = home(env);
  if (!user_home)
    return fail("no folder for application data: neither HOME nor XDG_DATA_HOME is set");
  return *user_home / ".local" / "share";
}

std::optional<std::filesystem::path> user_dir(std::string_view text, std::string_view name,
                                              const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // On a last line without a newline this goes one past the size, which ends the loop.
    start = end + 1;

    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    // No space may stand around the equals sign, and a longer name that merely begins with this
    // one fails the second test.
    if (!line.starts_with(name) || line.substr(name.size(), 2) != "=\"") continue;
    line.remove_prefix(name.size() + 2);

    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // Skipping a bad line leaves an earlier good value in place.
    if (!closed) continue;

    std::string_view rest = value;
    if (rest.starts_with("$HOME")) {
      rest.remove_prefix(5);
      // "$HOMEwork" is another variable, not a folder under home.
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with("/")) rest.remove_prefix(1);
      // The slashes had to go first, since joining an absolute path would replace home: "$HOME//x"
      // gives home/x.
      found = rest.empty() ? home : home / std::filesystem::path(rest);
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
    // A later line for the same name wins, as when the file is read by a shell.
  }
  return found;
}

std::optional<std::filesystem::path> config_home(const Environment& env) {
  if (std::optional<std::string> value = env("XDG_CONFIG_HOME")) {
    std::filesystem::path path(*value);
    if (path.is_absolute()) return path;
  }
  std::optional<std::filesystem::path> user_home = home(env);
  if (!user_home) return std::nullopt;
  return *user_home / ".config";
}

std::optional<std::filesystem::path> downloads(const Environment& env) {
  std::optional<std::filesystem::path> user_home = home(env);
  if (!user_home) return std::nullopt;
  // config_home has a value here because its own fallback is the home folder found above.
  std::ifstream file(*config_home(env) / "user-dirs.dirs");
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (std::optional<std::filesystem::path> dir =
            user_dir(text.str(), "XDG_DOWNLOAD_DIR", *user_home)) {
      return dir;
    }
  }
  return *user_home / "Downloads";
}

}  // namespace qm::folders
