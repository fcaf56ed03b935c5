#pragma once

#include <chrono>

namespace qm::account {

// Every wait of the account's two tasks; tests shorten them.
struct Timings {
  std::chrono::milliseconds connect{10'000};      // the whole opening of one connection
  std::chrono::milliseconds silence{25'000};      // nothing heard or sent: "ping"; again: over
  std::chrono::milliseconds backoff_unit{1'000};  // the reconnection waits count in these
  unsigned backoff_max = 60;                      // units
  std::chrono::milliseconds link_retry{3'000};    // the sign-in link's wait after a failure
};

}  // namespace qm::account
