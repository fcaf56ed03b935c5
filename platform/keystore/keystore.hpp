#pragma once

#include <optional>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/result.hpp"

namespace qm::keystore {

// A store of small secrets, each item named by a service and an account.
//
// A store that can't be asked (locked and not unlocked, unlock refused, service unreachable)
// answers with an error, never with "no such item": callers make a new secret when there is
// none, and doing that over a secret that only couldn't be read loses whatever it protected.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The item's bytes, or nullopt when the store answered that there is no such item.
  virtual Result<std::optional<Bytes>> read(std::string_view service, std::string_view account) = 0;

  // Adds the item, or replaces the bytes of the one that is there.
  virtual Result<void> store(std::string_view service, std::string_view account,
                             ByteView secret) = 0;
};

}  // namespace qm::keystore
