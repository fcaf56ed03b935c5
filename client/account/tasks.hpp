#pragma once

#include <memory>
#include <string>

#include "client/account/account.hpp"

namespace qm::account {

// Keeps the account's one connection to the service for as long as `handle` lives: the
// hello, the queued messages, the service's lists, the keep-alive and the reconnections,
// writing the status as it goes. Nothing of it is printed: the status is the only report.
TaskHandle spawn_account_task(std::string token, Key key, std::string computer_name,
                              std::shared_ptr<Shared> shared, window::Handle window,
                              Timings timings);

// Waits on "link/{id}" for the sign-in box, opens it with the link's key and stores the
// session in `result`; retried after a pause on any failure.
TaskHandle spawn_link_task(std::string id, Key key, std::shared_ptr<Invitation::Cell> result,
                           window::Handle window, Timings timings);

}  // namespace qm::account
