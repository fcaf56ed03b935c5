#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
  void close() { open_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> open_{true};
};

// Makes the session of one viewer (by its credential id), open, with any threads of its own
// started. It does not fail.
using Factory = std::function<std::shared_ptr<Session>(std::shared_ptr<agent::Agent> agent,
                                                       const std::string& viewer_id)>;

}  // namespace qm::session
