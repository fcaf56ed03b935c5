#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qm::web {

namespace asio = boost::asio;

// The server's event loop as the blocking threads see it: they may reach it until it is
// shut down, and never after (the loop may be gone by then).
class Live {
 public:
  // Runs `work` unless the loop has ended; the loop stays until it returns.
  template <class F>
  void with(F&& work) {
    std::lock_guard lock(mutex_);
    if (alive_) std::forward<F>(work)();
  }
  void end() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  std::mutex mutex_;
  bool alive_ = true;
};

// Wakes one coroutine from any thread. A ring while the coroutine is not waiting is lost,
// so it looks at what it waits for before every wait. Other threads hold nothing of the
// loop's (no executor, no timer) beyond the moment of a ring, which the loop's end waits for.
class Bell {
 public:
  Bell(asio::any_io_executor executor, std::shared_ptr<Live> live)
      : live_(std::move(live)), core_(std::make_shared<Core>(executor)) {}

  // For other threads; harmless once the coroutine or the loop has ended.
  std::function<void()> ringer() const {
    return [live = live_, weak = std::weak_ptr<Core>(core_)] {
      live->with([&] {
        if (auto core = weak.lock()) {
          asio::post(core->executor, [weak] {
            if (auto c = weak.lock()) c->timer.cancel();
          });
        }
      });
    };
  }
  asio::awaitable<void> wait() {
    core_->timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await core_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  struct Core {
    explicit Core(asio::any_io_executor e) : executor(e), timer(e) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
  };
  std::shared_ptr<Live> live_;
  std::shared_ptr<Core> core_;
};

// The blocking threads of the browsers' sessions (frame loops, message handlers): each ends
// once its session is closed; finished ones are joined as new ones start, the rest when the
// server shuts down.
class Crew {
 public:
  template <class F>
  void start(F&& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::forward<F>(body), done]() mutable {
      body();
      done->store(true);
    });
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = members_.begin(); it != members_.end();) {
        if (it->second->load()) {
          finished.push_back(std::move(it->first));
          it = members_.erase(it);
        } else {
          ++it;
        }
      }
      members_.emplace_back(std::move(thread), std::move(done));
    }
    for (auto& t : finished) t.join();
  }
  void join_all() {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard lock(mutex_);
      all = std::move(members_);
    }
    for (auto& [thread, done] : all) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> members_;
};

}  // namespace qm::web
