#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/net/socket.hpp"
#include "platform/window/handle.hpp"
#include "protocol/result.hpp"

namespace qm::viewer {

inline constexpr const char* LOCK_FILE = "running.lock";
inline constexpr const char* PORT_FILE = "running.port";
// How long a second copy tries to reach the running one.
inline constexpr std::chrono::seconds COME_FORWARD_WAIT{2};
// The pause after a failed accept, so a broken listener doesn't spin.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// The open lock file, locked for as long as it lives; closed on exec, so no child keeps it.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What the running copy holds: the lock and the loopback listener a later copy knocks on.
struct Instance {
  LockFile lock;
  net::Listener listener;
};

// Makes the settings folder (private to the user) and claims the single running copy in it.
// Nullopt: another copy holds the lock and has been asked to come forward (or its port file
// was unusable). Errors carry "checking whether Quillmere is open" or the file's own.
Result<std::optional<Instance>> claim_single_instance(const std::filesystem::path& folder);

// The port written in a running.port text: decimal digits (a leading "+" allowed) between
// white space.
std::optional<std::uint16_t> read_port(std::string_view text);

// The come-forward listener: every connection to the running copy's port makes the window
// leave the minimised state, take the focus and draw; nothing is read from it. The thread
// ends when this is dropped.
class InstanceListener {
 public:
  // Works on a copy of the listener; the copy that cannot be made is the error.
  static Result<std::unique_ptr<InstanceListener>> spawn(const net::Listener& listener,
                                                         window::Handle window);
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;
  ~InstanceListener();

 private:
  InstanceListener() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qm::viewer
