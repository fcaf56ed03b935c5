#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/keystore/keystore.hpp"

namespace qm::testing {

// An in-memory key store whose reads and stores can be made to fail.
class FakeKeyStore final : public keystore::KeyStore {
 public:
  using Name = std::pair<std::string, std::string>;  // service, account

  Result<std::optional<Bytes>> read(std::string_view service, std::string_view account) override;
  Result<void> store(std::string_view service, std::string_view account, ByteView secret) override;

  // Every later read (or store) fails with this error until it is cleared with nullopt.
  void fail_reads(std::optional<Error> error) { read_error_ = std::move(error); }
  void fail_stores(std::optional<Error> error) { store_error_ = std::move(error); }

  std::map<Name, Bytes> items;
  int reads = 0;
  int stores = 0;

 private:
  std::optional<Error> read_error_;
  std::optional<Error> store_error_;
};

}  // namespace qm::testing
