#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::connection {

// An unbounded queue with any number of senders and one receiver. Sending never blocks;
// the receiver sees the end once every sender is gone, and senders see a gone receiver as
// a refused send.
template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiving = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { join(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { leave(); }

    // False when the receiver is gone; the item is dropped then.
    bool send(T item) const {
      {
        std::scoped_lock lock(state_->mutex);
        if (!state_->receiving) return false;
        state_->items.push_back(std::move(item));
      }
      state_->changed.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { join(); }
    void join() {
      std::scoped_lock lock(state_->mutex);
      ++state_->senders;
    }
    void leave() {
      if (!state_) return;
      {
        std::scoped_lock lock(state_->mutex);
        --state_->senders;
      }
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> dropped;
      std::scoped_lock lock(state_->mutex);
      state_->receiving = false;
      dropped.swap(state_->items);
    }

    // The next item, or nothing once every sender is gone and the queue is empty.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take();
    }

    enum class Outcome { Item, TimedOut, Closed };
    struct Waited {
      Outcome outcome;
      std::optional<T> item;
    };
    // Like receive, but gives up at `deadline`.
    template <class TimePoint>
    Waited receive_until(TimePoint deadline) {
      std::unique_lock lock(state_->mutex);
      const bool ready = state_->changed.wait_until(
          lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (!ready) return {Outcome::TimedOut, std::nullopt};
      auto item = take();
      return {item ? Outcome::Item : Outcome::Closed, std::move(item)};
    }

    // Every sender is gone.
    bool closed() const {
      std::scoped_lock lock(state_->mutex);
      return state_->senders == 0;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take() {
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> item(std::move(state_->items.front()));
      state_->items.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qm::connection
