/*
 * Turns starting at login on or off by writing or deleting one desktop entry in the user's
 * autostart folder. The file itself is the only state: `login_item_enabled` looks for it,
 * `set_login_item` creates or unlinks it, and `migrate_login_item` moves from the former
 * identifier to the current one. The text is built by `login_item_text`, which relies on
 * `exec_argument` to quote the program's path.
 */
#include "viewer/startup/login_item.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/write_replace.hpp"
#include "protocol/json/writer.hpp"

namespace qm::viewer {
namespace {

std::optional<std::filesystem::path> entry_in(const folders::Environment& env,
                                              std::string_view id) {
  std::optional<std::filesystem::path> config = folders::config_home(env);
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(id) + ".desktop");
}

}  // namespace

Result<std::string> exec_argument(std::string_view argument) {
  if (!json::is_valid_utf8(argument)) return fail("unusual app location");
  std::string quoted = "\"";
  for (char c : argument) {
    // Unsigned, so that the bytes of non-ASCII letters are not negative and mistaken for control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail("unusual app location");
    switch (c) {
      case '"':
      case '`':
      case '$':
        // Two backslashes reach the file: `a$b` is written as `a\\$b`, which the value rule reads
        // as `a\$b` and the quoting rule as `a$b`. A backslash itself becomes four for the same
        // reason.
        quoted += "\\\\";  // the quoting rule's backslash, itself escaped as a value
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// The option stays outside the quotes, so it is an argument of its own and not part of the path.
Result<std::string> login_item_text(std::string_view executable) {
  QM_TRY_ASSIGN(std::string exec, exec_argument(executable));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere\n"
         "Exec=" +
         exec +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error("finding the program", Error(error.message()));
  return path;
}

Result<std::filesystem::path> login_item_path(const folders::Environment& env) {
  std::optional<std::filesystem::path> path = entry_in(env, BUNDLE_ID);
  if (!path) return fail("no home folder");
  return *path;
}

// Looks only for the file; its contents are not read.
bool login_item_enabled(const folders::Environment& env) {
  auto path = login_item_path(env);
  if (!path) return false;
  std::error_code error;
  return std::filesystem::exists(*path, error);
}

Result<void> set_login_item(bool on, const folders::Environment& env,
                            std::optional<std::filesystem::path> executable) {
  QM_TRY_ASSIGN(std::filesystem::path path, login_item_path(env));
  if (!on) {
    // An entry that is already gone is reported as an error too, since `unlink` fails on it.
    if (::unlink(path.c_str()) != 0) return Error("removing the login item", os_error(errno));
    return {};
  }
  if (!executable) {
    QM_TRY_ASSIGN(executable, running_executable());
  }
  // Built before the folder is created, so a refused path leaves the disk untouched.
  QM_TRY_ASSIGN(std::string text, login_item_text(executable->string()));
  if (!path.has_parent_path()) return fail("no folder");
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return Error(path.parent_path().string(), Error(error.message()));
  return write_replace(path, as_bytes(text)).context("adding the login item");
}

void migrate_login_item(const folders::Environment& env,
                        std::optional<std::filesystem::path> executable) {
  std::optional<std::filesystem::path> former = entry_in(env, FORMER_BUNDLE_ID);
  if (!former) return;
  std::error_code error;
  // Without a former entry nothing is added, so starting at login is not turned on for someone who
  // did not have it.
  if (!std::filesystem::exists(*former, error)) return;
  // Stops if the old entry cannot be removed; otherwise both would start the program at login.
  if (::unlink(former->c_str()) != 0) return;
  (void)set_login_item(true, env, std::move(executable));
}

}  // namespace qm::viewer
