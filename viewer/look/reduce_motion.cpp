/*
 * Runs a command, collects what it prints through a pipe, and raises a shared atomic flag if it
 * exits with 0 and prints the word for disabled animations. The flag starts false and is only ever
 * raised here, so a caller can read it at once and see the answer arrive later.
 */
#include "viewer/look/reduce_motion.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "viewer/detached.hpp"

extern char** environ;

namespace qm::look {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool means_reduce_motion(std::string_view output) {
  // The setting tells whether animations are enabled, so "false" means reduced motion; trimming
  // lets "false\n" match.
  return trim(output) == "false";
}

void probe_reduce_motion_with(const std::vector<std::string>& command, std::atomic<bool>& flag) {
  if (command.empty()) return;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the command; only the copy made on its standard
  // output stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our write end must be closed before reading, or the loop would never see the end of the
  // output.
  close(pipe_fds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[256];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        // The answer is one short word; more than a page of output is not it.
        if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  close(pipe_fds[0]);
  if (spawned != 0) return;
  int status = 0;
  // Waiting also reaps the child, so it does not remain a zombie; a signal only restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && means_reduce_motion(output)) {
    flag.store(true);
  }
}

void probe_reduce_motion(std::shared_ptr<std::atomic<bool>> flag) {
  probe_reduce_motion_with({"gsettings", "get", "org.gnome.desktop.interface", "enable-animations"},
                           *flag);
}

std::shared_ptr<std::atomic<bool>> start_reduce_motion_probe() {
  // The thread's lambda holds its own share, so the flag outlives a caller that drops it early.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Detached: it ends by itself once the command has answered, and only touches the flag.
  viewer::run_detached([flag] { probe_reduce_motion(flag); });
  return flag;
}

}  // namespace qm::look
