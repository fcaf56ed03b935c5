#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace qm::folders {

// Looks up one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment process_environment();

// The user's home folder: $HOME when it is set and not empty.
std::optional<std::filesystem::path> home(const Environment& env = process_environment());

// Where programs keep their data: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Without either there is none, which is an error.
Result<std::filesystem::path> application_data(const Environment& env = process_environment());

// Where programs keep the user's settings: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; none without either.
std::optional<std::filesystem::path> config_home(const Environment& env = process_environment());

// The user's downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs (in $XDG_CONFIG_HOME, else
// ~/.config), else $HOME/Downloads; none without a home folder.
std::optional<std::filesystem::path> downloads(const Environment& env = process_environment());

// The value that one `NAME="value"` line of a user-dirs.dirs text gives for `name`: "$HOME"
// at its start stands for the home folder, a backslash takes the next character as it is, and
// any other value must be absolute. Nullopt when the text has no usable line for it.
std::optional<std::filesystem::path> user_dir(std::string_view text, std::string_view name,
                                              const std::filesystem::path& home);

}  // namespace qm::folders
