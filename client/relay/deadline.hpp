#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "client/relay/runtime.hpp"

namespace qm::relay {

// Calls `expire` on the task's strand when `limit` passes before the deadline is met or
// dropped; the task then sees its pending operation end and asks `passed`.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> expire)
      : timer_(std::make_shared<asio::steady_timer>(executor, limit)),
        passed_(std::make_shared<bool>(false)) {
    timer_->async_wait([timer = timer_, passed = passed_,
                        expire = std::move(expire)](const boost::system::error_code& error) {
      if (error) return;
      *passed = true;
      expire();
    });
  }
  ~Deadline() { met(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void met() { timer_->cancel(); }
  bool passed() const { return *passed_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> passed_;
};

}  // namespace qm::relay
