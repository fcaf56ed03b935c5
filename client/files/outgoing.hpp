#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::files {

// Largest file sent or received.
inline constexpr std::uint64_t kMaxSize = 4ull << 30;
// Largest piece of a file in one message.
inline constexpr std::size_t kChunk = 49152;

// One piece of a file being sent.
struct Chunk {
  std::uint64_t offset = 0;
  Bytes bytes;
};

// A file being sent to the other side, a window of chunks ahead of what it confirmed.
// Used by one thread at a time.
class Outgoing {
 public:
  // Errors are whole sentences for the user.
  static Result<Outgoing> open(const std::filesystem::path& path);

  Outgoing(Outgoing&&) noexcept;
  Outgoing& operator=(Outgoing&&) noexcept;
  ~Outgoing();

  // The next chunk while the window allows; nothing when it is full or every byte was read
  // (an empty file gives one empty chunk first). An error when the file changed meanwhile.
  Result<std::optional<Chunk>> next();
  // The other side holds the first `upto` bytes; widens the window as confirmations come.
  void confirm(std::uint64_t upto);

  std::uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t confirmed() const { return confirmed_; }
  bool started() const { return started_; }
  // Every byte was sent and confirmed.
  bool done() const { return started_ && confirmed_ >= size_; }

 private:
  Outgoing() = default;
  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::string name_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t confirmed_ = 0;
  std::uint64_t window_ = 4 * kChunk;
  bool started_ = false;
  std::int64_t mtime_ns_ = 0;
};

// A fresh random file identifier.
std::uint64_t random_file_id();

}  // namespace qm::files
