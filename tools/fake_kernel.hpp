/*
 * Plays the kernel from a table of processes and three memory readings that a test fills in. A
 * watcher lists pids, looks a process up and takes hold of it by pid and start time; signalling
 * through that hold removes the process from the table unless it is set to ignore the signal. One
 * lock covers the table, the readings and the record of signals, and the holds use it too.
 */
#pragma once

// A kernel of the test's making for the memory watch: pressure, memory and processes set by
// hand, and processes that end (or refuse to) when signalled.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/memory/kernel.hpp"

namespace qm::testing {

class FakeKernel final : public memory::Kernel, public std::enable_shared_from_this<FakeKernel> {
 public:
  struct Proc {
    memory::ProcessInfo info;
    bool ignores_term = false;
    bool ignores_kill = false;
  };

  std::mutex lock;
  std::optional<std::uint32_t> pressure = 1;
  std::optional<std::uint32_t> level = 50;
  // 16 GiB, that is 17179869184 bytes.
  std::optional<std::uint64_t> size = 16ull << 30;
  std::map<std::uint32_t, Proc> procs;  // in pid order, as the kernel lists them
  std::uint32_t user = 1000;
  std::uint32_t self = 4242;
  std::vector<std::pair<std::uint32_t, bool>> signals;  // (pid, forced) in the order sent
  std::optional<Error> refuse;                          // the next signal fails with it

  // Adding a pid again replaces its entry and clears both ignore flags, so set those afterwards. A
  // new start time under an old pid plays a pid that has been reused.
  void add(std::uint32_t pid, std::uint64_t bytes, std::string path = "/usr/bin/editor",
           std::uint64_t start = 1000, std::uint32_t uid = 1000) {
    std::lock_guard guard(lock);
    procs[pid] = Proc{{uid, start, bytes, std::move(path)}};
  }

  std::optional<std::uint32_t> pressure_level() override {
    std::lock_guard guard(lock);
    return pressure;
  }
  std::optional<std::uint32_t> memory_level() override {
    std::lock_guard guard(lock);
    return level;
  }
  std::optional<std::uint64_t> memory_size() override {
    std::lock_guard guard(lock);
    return size;
  }
  // The map is sorted, so a limit keeps the lowest pids: of 10, 20 and 30 a limit of 2 gives 10
  // and 20.
  std::vector<std::uint32_t> pids(std::size_t limit) override {
    std::lock_guard guard(lock);
    std::vector<std::uint32_t> out;
    for (const auto& [pid, proc] : procs)
      if (out.size() < limit) out.push_back(pid);
    return out;
  }
  std::optional<memory::ProcessInfo> process(std::uint32_t pid) override {
    std::lock_guard guard(lock);
    auto found = procs.find(pid);
    if (found == procs.end()) return std::nullopt;
    return found->second.info;
  }
  std::optional<std::uint64_t> start_of(std::uint32_t pid) override {
    std::lock_guard guard(lock);
    auto found = procs.find(pid);
    if (found == procs.end()) return std::nullopt;
    return found->second.info.start;
  }
  Result<std::unique_ptr<memory::Held>> hold(std::uint32_t pid, std::uint64_t start) override {
    // start_of() takes the lock, so this method must not hold it already. A missing process or a
    // different start time gives a success with a null pointer, not an error.
    if (start_of(pid) != start) return std::unique_ptr<memory::Held>();
    // Works only if the kernel itself is owned by a shared_ptr; shared_from_this() throws
    // otherwise. The hold then keeps the kernel alive.
    return std::unique_ptr<memory::Held>(std::make_unique<FakeHeld>(shared_from_this(), pid));
  }
  std::uint32_t uid() override { return user; }
  std::uint32_t own_pid() override { return self; }

 private:
  class FakeHeld final : public memory::Held {
   public:
    FakeHeld(std::shared_ptr<FakeKernel> kernel, std::uint32_t pid)
        : kernel_(std::move(kernel)), pid_(pid) {}
    Result<void> signal(bool force) override {
      std::lock_guard guard(kernel_->lock);
      // A set refusal is used up by one signal, which is neither recorded nor carried out; the
      // next one goes through.
      if (auto error = std::exchange(kernel_->refuse, std::nullopt)) return std::move(*error);
      // Recorded even if the process has already ended or ignores the signal.
      kernel_->signals.emplace_back(pid_, force);
      auto found = kernel_->procs.find(pid_);
      if (found != kernel_->procs.end() &&
          !(force ? found->second.ignores_kill : found->second.ignores_term))
        kernel_->procs.erase(found);
      return {};
    }
    bool alive() override {
      std::lock_guard guard(kernel_->lock);
      return kernel_->procs.contains(pid_);
    }

   private:
    std::shared_ptr<FakeKernel> kernel_;
    std::uint32_t pid_;
  };
};

}  // namespace qm::testing
