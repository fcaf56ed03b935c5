#include "platform/work_pool.hpp"

#include <algorithm>

namespace qm {

struct WorkPool::Batch {
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;     // the next job to hand out
  std::size_t running = 0;  // handed out and not finished
};

WorkPool& WorkPool::shared() {
  // Cores minus the caller's own, which takes part in every batch.
  static WorkPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

WorkPool::WorkPool(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkPool::run_one(std::unique_lock<std::mutex>& lock, Batch* batch) {
  if (!batch) {
    if (queue_.empty()) return false;
    batch = queue_.front();
  }
  if (batch->next >= batch->count) return false;
  const std::size_t index = batch->next++;
  if (batch->next == batch->count) std::erase(queue_, batch);
  ++batch->running;
  const auto* job = batch->job;
  lock.unlock();
  (*job)(index);
  lock.lock();
  if (--batch->running == 0 && batch->next == batch->count) done_.notify_all();
  return true;
}

void WorkPool::run(std::size_t count, const std::function<void(std::size_t)>& job,
                   std::size_t on_caller) {
  if (count == 0) return;
  Batch batch{&job, count};
  std::unique_lock lock(mutex_);
  const std::size_t helpers = std::min(count > on_caller ? count - on_caller : 0, workers());
  if (helpers > 0) {
    queue_.push_back(&batch);
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }
  // The caller works through its own batch too, so a batch never waits for idle workers.
  while (run_one(lock, &batch)) {
  }
  done_.wait(lock, [&] { return batch.running == 0 && batch.next == batch.count; });
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    while (run_one(lock, nullptr)) {
    }
  }
}

}  // namespace qm
