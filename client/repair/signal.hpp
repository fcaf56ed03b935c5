#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/relay/runtime.hpp"

namespace qm::repair {

// Wakes one waiting coroutine of the same strand; a wake with nobody waiting is kept for the
// next wait.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Returns on a notification or at `deadline`.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max()) {
    if (!pending_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(relay::use_tuple);
    }
    pending_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace qm::repair
