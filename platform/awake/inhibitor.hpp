#pragma once

#include <chrono>
#include <string>

// A lock of the login manager (logind) that keeps the computer from sleeping or going idle,
// held as a file descriptor for as long as the lock object lives.
namespace qm::awake {

inline constexpr std::chrono::milliseconds kBusTimeout{1000};

class Inhibitor {
 public:
  // Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) for a "block" lock of
  // `what` ("sleep:idle", "idle"). With no bus, no logind, a refusal or no answer within
  // kBusTimeout the lock is empty: keeping awake is a courtesy, never a reason to fail.
  static Inhibitor take(const std::string& what, const std::string& why);

  Inhibitor() = default;
  Inhibitor(Inhibitor&& other) noexcept;
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  // Closing the descriptor releases the lock.
  ~Inhibitor();

  bool held() const { return fd_ >= 0; }

 private:
  explicit Inhibitor(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qm::awake
