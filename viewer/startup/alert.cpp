/*
 * Reports a start-up failure on standard error first, so the text is out even if no dialog tool
 * starts, then tries the dialog commands in order until one runs. The call blocks while the dialog
 * is open.
 */
#include "viewer/startup/alert.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace qm::viewer {

std::vector<std::vector<std::string>> alert_commands(std::string_view message) {
  const std::string text(message);
  const std::string title(ALERT_TITLE);
  return {
      {"zenity", "--error", "--no-markup", "--title", title, "--text", text},
      {"xmessage", "-center", "-title", title, text},
  };
}

bool run_first(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    // The pointers refer to the strings in `command`, which outlive the spawn; each command needs
    // at least a program name.
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) continue;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The shell's "command not found" status: posix_spawnp may report a missing program so.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) continue;
    // Any other exit status counts as having run, so a second dialog does not follow the first.
    return true;
  }
  return false;
}

void show_startup_alert(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  (void)run_first(alert_commands(message));
}

}  // namespace qm::viewer
