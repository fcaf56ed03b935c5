/*
 * Turns SIGINT and SIGTERM into a close command for the window. The handler passes the signal's
 * number through a pipe to a thread, which can make calls that a signal handler must not. The
 * pipe's descriptor is shared by the whole process, so one QuitOnSignals at a time can be served.
 */
#include "viewer/startup/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qm::viewer {
namespace {

std::atomic<int> signal_pipe{-1};

void on_signal(int number) {
  // write may change errno under the code that was interrupted.
  const int saved = errno;
  const int fd = signal_pipe.load();
  const char byte = static_cast<char>(number);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(window::Handle window) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Set before the handlers are installed, so the first signal already finds the pipe.
  signal_pipe = pipe_[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  thread_ = std::thread([read_end = pipe_[0], window = std::move(window)] {
    for (;;) {
      pollfd wait{read_end, POLLIN, 0};
      if (::poll(&wait, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char byte = 0;
      const ssize_t got = ::read(read_end, &byte, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A zero byte, or the pipe's end, is our own request to stop.
      if (got <= 0 || byte == 0) return;
      window.send(window::Command::close());
      window.request_repaint();
    }
  });
}

QuitOnSignals::~QuitOnSignals() {
  if (pipe_[1] < 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  signal_pipe = -1;
  const char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  // The thread still reads the pipe, so it must finish before the two ends are closed.
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace qm::viewer
