#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.hpp"

// What the memory watch asks of the kernel: the memory pressure, the size of memory, the
// processes with their footprints, and stopping one of them.
namespace qm::memory {

// One process as the kernel shows it.
struct ProcessInfo {
  std::uint32_t uid = 0;    // its effective user
  std::uint64_t start = 0;  // when it started, in microseconds since boot
  std::uint64_t bytes = 0;  // its physical footprint: private resident, shared and swapped
  std::string path;         // its executable (invalid UTF-8 replaced)
};

// A process held so that a reused pid is never hit: it stays this process until it ends.
class Held {
 public:
  virtual ~Held() = default;
  // SIGTERM, or SIGKILL when forced. Error: the system's text.
  virtual Result<void> signal(bool force) = 0;
  // Whether the process has not ended yet.
  virtual bool alive() = 0;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // 1 normal, 2 some tasks stall on memory, 4 every task does; nothing when unreadable.
  virtual std::optional<std::uint32_t> pressure_level() = 0;
  // The memory available, in percent of all of it; nothing when unreadable.
  virtual std::optional<std::uint32_t> memory_level() = 0;
  // All memory in bytes; nothing when unreadable.
  virtual std::optional<std::uint64_t> memory_size() = 0;
  // Process ids in ascending order, at most `limit` of them.
  virtual std::vector<std::uint32_t> pids(std::size_t limit) = 0;
  // Nothing when the process is gone or can't be read (a kernel thread has no executable).
  virtual std::optional<ProcessInfo> process(std::uint32_t pid) = 0;
  // The start time alone: cheaper, and enough to tell whether a process is still the same.
  virtual std::optional<std::uint64_t> start_of(std::uint32_t pid) = 0;
  // Holds the process `pid` if it still is the one that started at `start`; nothing when it
  // is gone. Errors: the system's.
  virtual Result<std::unique_ptr<Held>> hold(std::uint32_t pid, std::uint64_t start) = 0;
  virtual std::uint32_t uid() = 0;
  virtual std::uint32_t own_pid() = 0;
};

// The kernel of this computer through /proc (or a copy of its layout at `root`), processes
// held by pidfd.
std::shared_ptr<Kernel> procfs(std::filesystem::path root = "/proc");

// The level /proc/pressure/memory's text gives: 4 when `full avg10` is at least 10, 2 when
// `some avg10` is, else 1. Nothing when neither line can be read.
std::optional<std::uint32_t> pressure_from(std::string_view text);
// MemAvailable × 100 ÷ MemTotal and MemTotal in bytes, from /proc/meminfo's text.
std::optional<std::uint32_t> level_from(std::string_view meminfo);
std::optional<std::uint64_t> size_from(std::string_view meminfo);
// The start time in clock ticks from /proc/<pid>/stat's text (the name may hold anything).
std::optional<std::uint64_t> start_ticks_from(std::string_view stat);
// The effective uid and RssAnon + RssShmem + VmSwap in bytes from /proc/<pid>/status's text.
std::optional<std::pair<std::uint32_t, std::uint64_t>> owner_and_bytes_from(
    std::string_view status);

}  // namespace qm::memory
