#pragma once

#include <utility>

#include "protocol/result.hpp"

namespace qm {

// An eventfd that one thread signals to wake another out of poll(). Non-blocking; closed when
// dropped.
class WakeFd {
 public:
  static Result<WakeFd> open();
  WakeFd(WakeFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WakeFd& operator=(WakeFd&& other) noexcept;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();

  // Makes the descriptor readable until the next clear().
  void signal();
  void clear();
  int fd() const { return fd_; }

 private:
  explicit WakeFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qm
