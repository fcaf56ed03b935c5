#pragma once

#include <thread>

#include "platform/window/handle.hpp"

namespace qm::viewer {

// While it lives, SIGINT and SIGTERM close the window, so the program ends as when the user
// quits: the state is dropped, sharing stops and a demo's folder is removed. The handler only
// writes to a pipe; a thread of ours turns that into the window's close.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(window::Handle window);
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;
  ~QuitOnSignals();

 private:
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qm::viewer
