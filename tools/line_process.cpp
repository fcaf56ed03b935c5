/*
 * Starts a child with pipes on its standard input and output and exchanges newline-ended text with
 * it. Bytes read past one line break wait in a buffer that the next read looks at first, so a
 * burst of output is handed out one line per call. Ending closes the child's input before waiting,
 * since end of file is what tells a line-reading program to stop, and kills it if that doesn't
 * help.
 */
#include "tools/line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qm::testing {

LineProcess::LineProcess(std::vector<std::string> args) {
  int in[2];
  int out[2];
  // Close-on-exec keeps our ends out of the child, while the copies made by adddup2 stay open
  // there. If the child inherited the write end of its own input, it would never see that input
  // end.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // Writing to a child that has ended then fails with EPIPE, which send() reports as false,
  // instead of killing this process. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
}

LineProcess::~LineProcess() {
  finish();
}

bool LineProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(to_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> LineProcess::line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // With "a\nb\nc" pending, two calls return "a" and "b" without touching the pipe, and "c"
    // waits for its line break.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string out = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_ < 0) return std::nullopt;
    pollfd wait{from_, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = read(from_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineProcess::ask(const std::string& text,
                                            std::chrono::milliseconds limit) {
  if (!send(text)) return std::nullopt;
  return line(limit);
}

void LineProcess::close_input() {
  if (to_ >= 0) close(to_);
  to_ = -1;
}

int LineProcess::finish() {
  close_input();
  // Kept when there is no child to wait for. WIFEXITED is false for -1, so the result is then -1,
  // as it is for a child ended by a signal.
  int status = -1;
  if (pid_ > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The destructor calls finish() again; this keeps it from waiting for or killing a process
    // that is already reaped.
    pid_ = -1;
  }
  if (from_ >= 0) close(from_);
  from_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> run_with_input(std::vector<std::string> args,
                                           const std::string& input) {
  LineProcess child(std::move(args));
  std::string output;
  if (!child.started()) return {-1, output};
  child.send(input);
  // With its input closed it knows that nothing more comes; the rest is its output.
  child.close_input();
  while (auto line = child.line()) output += *line + "\n";
  return {child.finish(), output};
}

std::vector<std::string> phone_double(std::vector<std::string> args) {
  std::vector<std::string> out{"/usr/bin/python3",
                               std::string(QM_SOURCE_TREE) + "/tools/phone-double"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace qm::testing
