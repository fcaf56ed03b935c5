#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::secure {
class SecureWriter;
}  // namespace qm::secure

namespace qm::agent {
class Agent;
}  // namespace qm::agent

namespace qm::session {

// What the agent needs of the session of one admitted viewer. The connection's thread runs
// `stream`; the session's reader thread calls `handle` beside it.
class Session {
 public:
  virtual ~Session() = default;

  // One viewer message. An error means the session must end: the reader stops and the
  // open flag is cleared.
  virtual Result<void> handle(ByteView message) = 0;

  // The frame loop, the only writer of the connection. Returns when, at the start of a
  // turn, the open flag or the agent's running flag is cleared or the viewer is no longer
  // known; or with the error of a failed send.
  virtual Result<void> stream(secure::SecureWriter& writer) = 0;

  bool is_open() const { return open_.load(std::memory_order_acquire); }
  void close() {
    {
      std::lock_guard lock(closing_);
      open_.store(false, std::memory_order_release);
    }
    closed_.notify_all();
  }
  // Waits up to `limit` for the session to be closed; true once it is. A frame loop waits
  // here between turns so that it ends as soon as the reader does.
  bool wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(closing_);
    return closed_.wait_for(lock, limit, [this] { return !is_open(); });
  }

 private:
  std::atomic<bool> open_{true};
  std::mutex closing_;
  std::condition_variable closed_;
};

// Makes the session of one viewer (by its credential id), open, with any threads of its own
// started. It does not fail.
using Factory = std::function<std::shared_ptr<Session>(std::shared_ptr<agent::Agent> agent,
                                                       const std::string& viewer_id)>;

}  // namespace qm::session
