#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "protocol/result.hpp"

namespace qm::viewer {

// The program's reverse-domain identifier, and the one it had under its former name.
inline constexpr std::string_view BUNDLE_ID = "app.quillmere.Quillmere";
inline constexpr std::string_view FORMER_BUNDLE_ID = "app.solvarin.Solvarin";

// The login item is a desktop autostart entry: <config>/autostart/<id>.desktop.
Result<std::filesystem::path> login_item_path(
    const folders::Environment& env = folders::process_environment());
// Whether the login item's file exists; any failure counts as no.
bool login_item_enabled(const folders::Environment& env = folders::process_environment());
// Adds (with the running program's path, or `executable` when given) or removes the login
// item. Errors: "removing the login item", "adding the login item", "unusual app location",
// "no home folder", "no folder", each with the system's cause where there is one.
Result<void> set_login_item(bool on,
                            const folders::Environment& env = folders::process_environment(),
                            std::optional<std::filesystem::path> executable = std::nullopt);
// Replaces the former name's login item with the current one; every failure is dropped.
void migrate_login_item(const folders::Environment& env = folders::process_environment(),
                        std::optional<std::filesystem::path> executable = std::nullopt);

// The entry's text for an executable path: its Exec line runs the path with --background.
Result<std::string> login_item_text(std::string_view executable);
// One argument of an Exec line, quoted by the desktop entry rules: in double quotes, with ",
// `, $ and \ escaped by a backslash, then every backslash doubled for the value's own escape
// rule, and % written as %%. Paths that are not UTF-8 or hold a control character are refused.
Result<std::string> exec_argument(std::string_view argument);

// The path of the running program.
Result<std::filesystem::path> running_executable();

}  // namespace qm::viewer
