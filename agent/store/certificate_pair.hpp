#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/store/vault.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"

namespace qm::store {

// The browser server's identity as `browser-tls.json` keeps it: a JSON array of two texts,
// the certificate and then its private key, both PEM.
struct CertificatePair {
  std::string certificate;
  std::string private_key;

  static Result<CertificatePair> read(json::Reader& reader);
  void write(json::Writer& writer) const;
  friend bool operator==(const CertificatePair&, const CertificatePair&) = default;
};

Result<std::optional<CertificatePair>> load_certificate_pair(const std::filesystem::path& path,
                                                             const VaultSlot& slot = VAULT);
Result<void> save_certificate_pair(const std::filesystem::path& path, const CertificatePair& pair,
                                   const VaultSlot& slot = VAULT);

}  // namespace qm::store
