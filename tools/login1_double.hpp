#pragma once

// A stand-in for the login manager (logind) on a private message bus of its own: it hands
// out inhibitor locks as pipe ends and sees each released when every copy of its end is
// closed, however the holder ended. DBUS_SYSTEM_BUS_ADDRESS names its bus while it lives.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/private_services.hpp"

namespace qm::testing {

class Login1Double {
 public:
  struct Lock {
    std::string what, who, why, mode;
    bool released = false;
  };

  // `answers` false: calls are taken but never answered, as a stuck login manager would.
  explicit Login1Double(bool answers = true);
  ~Login1Double();
  Login1Double(const Login1Double&) = delete;
  Login1Double& operator=(const Login1Double&) = delete;

  bool ready() const;
  std::vector<Lock> locks() const;
  // Waits until `count` locks were taken and `released` of them let go.
  bool wait_for(std::size_t count, std::size_t released,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Service;
  Child daemon_;
  std::string dir_;
  std::optional<ScopedEnv> address_;
  std::unique_ptr<Service> service_;
};

}  // namespace qm::testing
