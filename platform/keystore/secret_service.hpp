#pragma once

#include <chrono>
#include <string>

#include "platform/keystore/keystore.hpp"

namespace qm::keystore {

// Items of the desktop's Secret Service (gnome-keyring, KeePassXC, ...) on the session bus,
// through libsecret. Items carry the attributes "service" and "account" under a schema of our
// own, so they are told apart by both and never match another program's items.
//
// A locked collection is unlocked through the service, which may ask the user; when it stays
// locked, or the service doesn't answer within the time allowed, that is an error.
class SecretService final : public KeyStore {
 public:
  // `timeout` bounds each call, an unlock prompt included. New items go to the collection
  // with the D-Bus object path `collection`, or to the default collection when it is empty;
  // reads look in every collection.
  explicit SecretService(std::chrono::milliseconds timeout = std::chrono::minutes(2),
                         std::string collection = {});

  Result<std::optional<Bytes>> read(std::string_view service, std::string_view account) override;
  Result<void> store(std::string_view service, std::string_view account, ByteView secret) override;

 private:
  std::chrono::milliseconds timeout_;
  std::string collection_;
};

// Whether a Secret Service is there to answer on the session bus: true when one owns its bus
// name or the bus can start one, false when there is no session bus or none is there. An
// error when the bus itself doesn't answer properly, since then nobody can tell.
Result<bool> secret_service_answers(std::chrono::milliseconds timeout = std::chrono::seconds(25));

}  // namespace qm::keystore
