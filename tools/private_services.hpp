#pragma once

// Servers of a test's own. The test run shares one X server and one sound server among all
// tests running at once; a test that moves the pointer, owns the clipboard or listens to
// the sound sink starts its own so that it neither disturbs the others nor is disturbed.
// Each sets the environment variable that points the program at it, and puts the previous
// value back when it ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm::testing {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return posix_spawnp(&pid_, argv[0], actions, nullptr, argv.data(), environ) == 0;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class ScopedEnv {
 public:
  // Sets the variable, or removes it when `value` is nothing.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An Xvfb of our own with the extensions capture, input and the clipboard use; DISPLAY names
// it while this lives.
class PrivateDisplay {
 public:
  // `extra` goes after our own arguments, e.g. {"-extension", "XTEST"} for a server without it.
  explicit PrivateDisplay(std::vector<std::string> extra = {}, int width = 1280, int height = 800) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb",
                                     "-displayfd",
                                     std::to_string(fds[1]),
                                     "-noreset",
                                     "-nolisten",
                                     "tcp",
                                     "-br",
                                     "-screen",
                                     "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "+extension",
                                     "XFIXES",
                                     "+extension",
                                     "XTEST",
                                     "+extension",
                                     "RANDR",
                                     "+extension",
                                     "DAMAGE",
                                     "+extension",
                                     "MIT-SHM"};
    args.insert(args.end(), extra.begin(), extra.end());
    bool started = server_.spawn(std::move(args), &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    if (started) {
      // Xvfb writes its display number once it accepts connections.
      pollfd pfd{fds[0], POLLIN, 0};
      char c;
      while (poll(&pfd, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    }
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    display_.emplace("DISPLAY", name_);
  }

  bool ready() const { return display_.has_value(); }
  const std::string& display() const { return name_; }
  // The server's process (for measuring its CPU time).
  pid_t server_pid() const { return server_.pid(); }
  // Ends the server now (to test what clients see when it goes away); DISPLAY stays.
  void stop() { server_.stop(); }

 private:
  Child server_;
  std::string name_;
  std::optional<ScopedEnv> display_;
};

// A PulseAudio daemon of our own whose default sink is a null sink; PULSE_SERVER names it.
class PrivateSound {
 public:
  PrivateSound() {
    char pattern[] = "/tmp/qm-sound.XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    std::string socket = dir_ + "/native";
    ScopedEnv runtime("PULSE_RUNTIME_PATH", dir_);
    // Off the session bus, where the run's shared sound server already holds the name.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    bool started =
        server_.spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                       "--disallow-exit", "--use-pid-file=no", "-L",
                       "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                       "module-null-sink sink_name=qm_private", "-L", "module-always-sink"},
                      &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    while (stat(socket.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > deadline || !server_.running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_env_.emplace("PULSE_SERVER", "unix:" + socket);
  }
  ~PrivateSound() {
    server_env_.reset();
    server_.stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  bool ready() const { return server_env_.has_value(); }

 private:
  std::string dir_;
  Child server_;
  std::optional<ScopedEnv> server_env_;
};

}  // namespace qm::testing
