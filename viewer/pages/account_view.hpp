#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/account/account.hpp"
#include "protocol/result.hpp"

namespace qm::viewer {

using account::SyncStatus;

// One device signed in to the account, its name already opened.
struct AccountDevice {
  std::string id;
  std::string name;
  bool this_computer = false;
};

struct AccountStatus {
  SyncStatus status = SyncStatus::SignedOut;
  std::vector<AccountDevice> devices;
};

// The signed-in account, as the Account tab uses it: both calls only queue a message to the
// account service.
class AccountHandle {
 public:
  virtual ~AccountHandle() = default;
  virtual void remove_device(const std::string& id) = 0;
  virtual void sign_out() = 0;
};

// The application's account slots, as the Account tab sees them: the account when signed in,
// the pending sign-in's link, the status with a copy of the device list, and forgetting.
class AccountSlots {
 public:
  virtual ~AccountSlots() = default;
  // The signed-in account, or null.
  virtual AccountHandle* account() = 0;
  // The sign-in link of this computer, starting a pending sign-in when none exists; the same
  // link on every call until that sign-in is dropped.
  virtual Result<std::string> begin_sign_in() = 0;
  // Signed out with no devices when there is no account.
  virtual AccountStatus account_status() = 0;
  // Drops the account and deletes its saved sign-in.
  virtual void forget_account() = 0;
};

}  // namespace qm::viewer
