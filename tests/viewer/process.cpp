/*
 * Starts a program with posix_spawn, sends its output to files and polls for its end. The
 * constructor leaves either a live pid or, when the start fails, a ready status. wait stores the
 * status once the process is reaped, and signal and the destructor look at that status first, so a
 * number the system may have given to another process is not signalled. run goes through the whole
 * course: start, wait, then read both files.
 */
#include "tests/viewer/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace qm::viewer::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::filesystem::path& folder) {
  // The count is shared by all children of the test process, so two in one folder write to
  // child0.out and child1.out and don't overwrite each other.
  static int serial = 0;
  const std::string stem = "child" + std::to_string(serial++);
  out_ = folder / (stem + ".out");
  err_ = folder / (stem + ".err");

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Split at the first '=', since a value may hold more of them: A=b=c gives the name A and the
    // value b=c.
    if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, so that vector has to be complete before the
  // first is taken and stay unchanged until the spawn. The same holds for argv_text below.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns its error instead of setting errno. A failed start gets 127, the shell's
  // status for a command not found, and wait then returns it at once.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    status_ = 127;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // The check on pid_ matters after a failed start: kill with -1 would signal every process this
  // user may signal.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is looked at before the deadline is, so a limit of zero still makes one check. A
  // killed child gives 128 plus the signal: 137 for SIGKILL, which is 9.
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Child::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::string Child::out() const {
  return read_all(out_);
}
std::string Child::err() const {
  return read_all(err_);
}

// On a timeout the status is empty and the output is what was written so far; the child is killed
// on return, when it goes out of scope.
Ran run(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  Child child(program, args, env, folder);
  Ran ran;
  ran.status = child.wait(limit);
  ran.out = child.out();
  ran.err = child.err();
  return ran;
}

std::map<std::string, std::optional<std::string>> program_env(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "tmp");
  return {{"ASAN_OPTIONS", "detect_leaks=0"},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "home" / ".config").string()},
          {"HOME", (root / "home").string()},
          {"TMPDIR", (root / "tmp").string()},
          // No Secret Service: the settings' key goes into a key file under the data folder,
          // and the desktop's own keyring is never touched.
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

}  // namespace qm::viewer::testing
