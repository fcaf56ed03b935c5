#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::web {

// A bounded first-in first-out queue between a blocking thread and a coroutine of the
// server. The thread's side waits; the coroutine's side only tries, and is woken by the
// change callback (given once, before use) whenever items come or go or the pipe closes.
template <class T>
class Pipe {
 public:
  explicit Pipe(std::size_t capacity, std::function<void()> changed)
      : capacity_(capacity), changed_(std::move(changed)) {}

  // Waits for room; false once the pipe is closed (the item is dropped).
  bool send(T item) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    changed_();
    return true;
  }
  // Waits for the next item; nothing once the pipe is closed.
  std::optional<T> receive() {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (closed_) return std::nullopt;
      item = std::move(items_.front());
      items_.pop_front();
    }
    room_.notify_one();
    changed_();
    return item;
  }

  enum class Tried { Done, Wait, Closed };
  Tried try_send(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Tried::Closed;
      if (items_.size() >= capacity_) return Tried::Wait;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Tried::Done;
  }
  Tried try_receive(std::optional<T>& out) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Tried::Closed;
      if (items_.empty()) return Tried::Wait;
      out = std::move(items_.front());
      items_.pop_front();
    }
    room_.notify_one();
    return Tried::Done;
  }
  // Items still waiting are dropped: nobody will take them.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    ready_.notify_all();
    room_.notify_all();
    changed_();
  }

 private:
  std::size_t capacity_;
  std::function<void()> changed_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qm::web
