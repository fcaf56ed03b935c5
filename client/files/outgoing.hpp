#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::files {

using Clock = std::chrono::steady_clock;

// One file being sent: cut into chunks of at most CHUNK_SIZE bytes, with a window of
// unconfirmed chunks that doubles while confirmations come back within FAST_ROUND_TRIP and
// halves when one is slower. Owned by one queue at a time; no lock of its own.
class Outgoing {
 public:
  struct Chunk {
    std::uint64_t offset = 0;
    Bytes bytes;
  };

  // Fails with "not a file", "Can't read {name}", "{name} is a folder. Compress it first,
  // then send that", "{name} is larger than 4 GB" or "system RNG failed: {}".
  static Result<Outgoing> open(const std::filesystem::path& path);

  Outgoing(Outgoing&& other) noexcept;
  Outgoing& operator=(Outgoing&& other) noexcept;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing();

  // The next chunk to send, or nothing while the window is full or everything was sent.
  // An empty file gives one empty chunk. A read that fails is "{name} changed while it was
  // being sent".
  Result<std::optional<Chunk>> next(Clock::time_point now = Clock::now());
  // The receiver holds the bytes up to `upto` (never counted beyond what was sent).
  void confirm(std::uint64_t upto, Clock::time_point now = Clock::now());
  // Back to the first byte, for a new session; a file that cannot seek keeps its counters.
  void restart();

  const std::string& name() const { return name_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t confirmed() const { return confirmed_; }
  std::uint64_t window() const { return window_; }
  bool started() const { return started_; }
  // Everything was sent and confirmed.
  bool done() const { return started_ && confirmed_ == size_; }

 private:
  Outgoing(int fd, std::string name, std::uint64_t id, std::uint64_t size)
      : fd_(fd), name_(std::move(name)), id_(id), size_(size) {}

  int fd_ = -1;
  std::string name_;
  std::uint64_t id_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t confirmed_ = 0;
  std::uint64_t window_ = 1;
  bool started_ = false;
  // When the round-trip measurement began, and the count of sent bytes it waits for.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> probe_;
};

// A fresh transfer id: 52 random bits.
Result<std::uint64_t> new_transfer_id();

}  // namespace qm::files
