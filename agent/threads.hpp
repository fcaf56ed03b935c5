#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol/result.hpp"

namespace qm::agent {

// A thread the system may refuse to make (out of threads or memory).
template <class F>
Result<std::thread> start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& error) {
    return fail(std::string("couldn't start a thread: ") + error.what());
  }
}

inline void join_unless_self(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // The last reference to the agent was dropped on this very thread; it ends right after.
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace qm::agent
