#include "platform/relaunch.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace qm {
namespace {

// Closes every descriptor from `first` up, with only system calls: the child of a process
// with many threads may do nothing that takes a lock.
void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// The child's whole life: nothing here allocates or locks.
[[noreturn]] void wait_then_run(pid_t parent, const char* path, char* const* argv) {
  close_from(3);
  // The new program starts with the default signal handling, whatever this one had set.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
    ::sigaction(number, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Once this process has ended, the child is handed to another parent.
  const timespec pause{0, 200'000'000};
  while (::getppid() == parent) ::nanosleep(&pause, nullptr);
  ::execv(path, argv);
  ::_exit(127);
}

}  // namespace

Result<void> relaunch_after_exit(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args) {
  if (::access(executable.c_str(), X_OK) != 0) {
    return Error::from_errno(executable.string()).context("the program can't be started again");
  }
  // Everything the child needs is made before it exists.
  std::string path = executable.string();
  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return Error::from_errno("fork").context("the program can't be started again");
  if (child == 0) wait_then_run(parent, path.c_str(), argv.data());
  return {};
}

}  // namespace qm
