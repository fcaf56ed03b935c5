/*
 * Shared helpers for the relay tests: short limits, a guard for the address variable, a collector
 * for reported lines, and blocking forms of `open` and `join`. The two wrappers run the client's
 * coroutines on its runtime and hold the test's thread until the result is there. The socket
 * helpers put a time limit on reads, so a broken stream fails a test and doesn't hang it.
 */
#pragma once

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/relay/relay.hpp"
#include "platform/net/socket.hpp"
#include "tools/relay/test_relay.hpp"

namespace qm::relay::testing {

using namespace std::chrono_literals;

// Short limits, so that time-outs and back-offs show within a test.
inline Limits quick_limits() {
  Limits limits;
  limits.connect = 2s;
  limits.ready = 2s;
  limits.local_accept = 2s;
  limits.silence = 300ms;
  limits.ping_answer = 300ms;
  limits.backoff_unit = 50ms;
  limits.standing = 60s;
  return limits;
}

// Points QUILLMERE_RELAY at a value for the life of the guard.
class RelayVariable {
 public:
  // No value unsets the variable, while "" sets it to an empty text; the client treats the two
  // differently. The old value is copied first, because `setenv` may invalidate what `getenv`
  // returned.
  explicit RelayVariable(std::optional<std::string> value) {
    if (const char* old = getenv(ADDRESS_VARIABLE)) old_ = old;
    if (value) {
      setenv(ADDRESS_VARIABLE, value->c_str(), 1);
    } else {
      unsetenv(ADDRESS_VARIABLE);
    }
  }
  // Guards that overlap must end in reverse order, as locals do, or an older value would come back
  // too late.
  ~RelayVariable() {
    if (old_) {
      setenv(ADDRESS_VARIABLE, old_->c_str(), 1);
    } else {
      unsetenv(ADDRESS_VARIABLE);
    }
  }

 private:
  std::optional<std::string> old_;
};

// The lines a host reports.
class Lines {
 public:
  // The callback keeps a pointer to this object, so the object has to outlive whatever holds the
  // callback. The lock is needed because a host reports while the test reads.
  Report report() {
    return [this](std::string_view line) {
      std::lock_guard lock(lock_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy, so the searches below go through it without holding up a reporter.
  std::vector<std::string> all() {
    std::lock_guard lock(lock_);
    return lines_;
  }
  bool has(std::string_view line) {
    for (const std::string& l : all()) {
      if (l == line) return true;
    }
    return false;
  }
  bool has_prefix(std::string_view prefix) {
    for (const std::string& l : all()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

inline Result<std::shared_ptr<WebSocket>> open(std::string path,
                                               std::optional<std::string> token = std::nullopt,
                                               Limits limits = quick_limits()) {
  return runtime().block_on(connect_relay(std::move(path), std::move(token), limits));
}

inline Result<Joined> join(std::string room, Limits limits = quick_limits()) {
  return runtime().block_on(join_relay(std::move(room), limits));
}

// Reads exactly `count` bytes, or fewer when the stream ends or fails.
inline std::string read_bytes(net::Socket& socket, std::size_t count,
                              std::chrono::milliseconds limit = 5s) {
  std::string out;
  // One deadline covers the whole read, not each piece.
  const auto deadline = net::Clock::now() + limit;
  std::uint8_t buffer[4096];
  while (out.size() < count) {
    // Asks for no more than is still missing, so bytes that follow stay in the socket for the next
    // read.
    auto got =
        socket.read_some(std::span(buffer, std::min(sizeof buffer, count - out.size())), deadline);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return out;
}

inline bool write_text(net::Socket& socket, std::string_view text) {
  return bool(
      socket.write_all(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// True when the peer ended the stream within the limit.
inline bool ends(net::Socket& socket, std::chrono::milliseconds limit = 5s) {
  std::uint8_t byte;
  auto got = socket.read_some(std::span(&byte, 1), net::Clock::now() + limit);
  // A read of 0 bytes is an orderly end, and an error other than the time-out, such as a reset,
  // counts as an end too. A byte of data gives false and is used up.
  return !got ? got.error().text() != "read timed out" : *got == 0;
}

// A fixed secret, so that `id_for(SECRET)` gives the same path in the host and in the tests.
inline const std::string SECRET(64, 'a');

}  // namespace qm::relay::testing
