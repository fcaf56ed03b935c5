/*
 * Keeps secrets in memory under their service and account, counting each call first, so that calls
 * failing with an error set by the test are counted too.
 */
#include "tools/fake_keystore.hpp"

namespace qm::testing {

Result<std::optional<Bytes>> FakeKeyStore::read(std::string_view service,
                                                std::string_view account) {
  ++reads;
  if (read_error_) return *read_error_;
  auto found = items.find(Name(service, account));
  // A missing item is a success without a value, not an error.
  if (found == items.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(found->second);
}

Result<void> FakeKeyStore::store(std::string_view service, std::string_view account,
                                 ByteView secret) {
  ++stores;
  if (store_error_) return *store_error_;
  items[Name(service, account)] = Bytes(secret.begin(), secret.end());
  return {};
}

}  // namespace qm::testing
