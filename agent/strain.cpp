/*
 * Samples memory use on a background thread while viewers are present, reports the strain found
 * and stops a program on request. The watch thread fills `memory_`, which `strain` and
 * `stop_program` read under `memory_lock_`. Each stop runs on a thread of its own, kept in
 * `stoppers_` by id and listed in `stopped_` once done, both under `stoppers_lock_`.
 * `end_memory_watch` ends the watch and joins the stoppers. In demo mode, strain and stopping work
 * on `fake_strain_` instead.
 */
#include <condition_variable>

#include "agent/agent.hpp"
#include "agent/threads.hpp"

namespace qm::agent {

// Wakes the memory watch's thread when sharing stops, without keeping the agent alive.
struct Agent::MemoryWake {
  std::mutex lock;
  std::condition_variable cv;
  bool stopped = false;
};

Result<void> Agent::start_memory_watch() {
  if (options_.demo) {
    std::lock_guard lock(fake_strain_lock_);
    fake_strain_ = memory::demo_strain();
    return {};
  }
  memory_wake_ = std::make_shared<MemoryWake>();
  QM_TRY_ASSIGN(memory_thread_, start_thread([weak = weak_from_this(), wake = memory_wake_] {
                  memory_loop(weak, wake);
                }));
  return {};
}

void Agent::memory_loop(std::weak_ptr<Agent> weak, std::shared_ptr<MemoryWake> wake) {
  while (true) {
    std::chrono::milliseconds period;
    {
      // The strong reference lives only in this block; held through the wait below, it would keep
      // the agent alive for the whole period.
      const std::shared_ptr<Agent> agent = weak.lock();
      if (!agent || !agent->running()) return;
      period = agent->services_.memory_period;
      bool watched;
      {
        std::lock_guard lock(agent->present_lock_);
        watched = !agent->present_.empty();
      }
      // Nobody watching: the watch costs nothing, and its record keeps its last values.
      if (watched) {
        std::lock_guard lock(agent->memory_lock_);
        memory::memory_watch(agent->memory_, *agent->services_.kernel, agent->clock().now());
      }
    }
    std::unique_lock lock(wake->lock);
    if (wake->cv.wait_for(lock, period, [&] { return wake->stopped; })) return;
  }
}

void Agent::end_memory_watch() {
  if (memory_wake_) {
    {
      std::lock_guard lock(memory_wake_->lock);
      // Set under the lock so that it can't fall between the waiter's check and its sleep, where
      // the notification would be missed.
      memory_wake_->stopped = true;
    }
    memory_wake_->cv.notify_all();
  }
  join_unless_self(memory_thread_);
  // Stoppers see that sharing stopped and end their waits.
  std::map<std::uint64_t, std::thread> stoppers;
  {
    std::lock_guard lock(stoppers_lock_);
    stoppers = std::move(stoppers_);
    stoppers_.clear();
    stopped_.clear();
  }
  // Joined without `stoppers_lock_`, which a stopper needs to list itself as done.
  for (auto& [id, thread] : stoppers) join_unless_self(thread);
}

std::optional<Strain> Agent::strain() {
  if (options_.demo) {
    std::lock_guard lock(fake_strain_lock_);
    return fake_strain_;
  }
  std::lock_guard lock(memory_lock_);
  return memory::strain_of(memory_, services_.kernel->own_pid());
}

void Agent::stop_program(std::uint64_t id) {
  if (options_.demo) {
    std::lock_guard lock(fake_strain_lock_);
    if (fake_strain_ && fake_strain_->id == id) fake_strain_.reset();
    return;
  }
  std::optional<memory::Process> target;
  {
    std::lock_guard lock(memory_lock_);
    if (memory_.largest && memory::strain_id(memory_.largest->process) == id)
      target = memory_.largest->process;
  }
  if (!target || !running()) return;

  std::vector<std::thread> ended;
  std::lock_guard lock(stoppers_lock_);
  for (std::uint64_t done : stopped_) {
    auto found = stoppers_.find(done);
    if (found == stoppers_.end()) continue;
    ended.push_back(std::move(found->second));
    stoppers_.erase(found);
  }
  stopped_.clear();
  // A listed thread has already released `stoppers_lock_`, so joining it with that lock held can't
  // deadlock on it.
  for (std::thread& thread : ended) thread.join();
  // One stop in flight per program: a viewer asking again waits for the first.
  if (stoppers_.contains(id)) return;

  // The lock held here keeps the new thread from listing its id before `stoppers_[id]` is set
  // below, however fast it finishes.
  auto thread = start_thread([agent = shared_from_this(), process = std::move(*target), id] {
    memory::Patience patience;
    patience.given_up = [&agent] { return !agent->running(); };
    Result<void> stopped = memory::kill_program(*agent->services_.kernel, process, patience);
    if (!stopped) {
      std::lock_guard lock(agent->memory_lock_);
      agent->memory_.problem = memory::Watched::Problem{id, stopped.error().text()};
    }
    std::lock_guard lock(agent->stoppers_lock_);
    agent->stopped_.push_back(id);
  });
  if (thread) {
    stoppers_[id] = std::move(*thread);
  } else {
    // Takes `memory_lock_` inside `stoppers_lock_`. The thread above releases the first before
    // taking the second, so the two are never nested the other way round.
    std::lock_guard memory(memory_lock_);
    memory_.problem = memory::Watched::Problem{id, thread.error().text()};
  }
}

}  // namespace qm::agent
