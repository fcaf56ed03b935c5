#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

// The process's one set of threads for strip work (the agent's JPEG encoding, the viewer's
// decoding), sized to the processor's cores and shared by every session and connection. A
// batch of jobs runs partly on the calling thread, which wakes only as many workers as there
// are jobs beyond the ones it takes itself. Batches from several callers may run at once.
class WorkPool {
 public:
  // The process's pool, made at first use; its threads end when the process does.
  static WorkPool& shared();

  explicit WorkPool(std::size_t workers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls job(0) .. job(count - 1) and returns when all are done; the calling thread runs
  // some of them (the first ones, up to `on_caller`) itself.
  void run(std::size_t count, const std::function<void(std::size_t)>& job,
           std::size_t on_caller = 2);

  std::size_t workers() const { return threads_.size(); }

 private:
  struct Batch;
  void work();
  // Takes and runs one queued job of `batch` (any batch when null); false when none is left.
  bool run_one(std::unique_lock<std::mutex>& lock, Batch* batch);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Batch*> queue_;  // batches with jobs not yet taken, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm
