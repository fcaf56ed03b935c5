#pragma once

#include <filesystem>

#include "agent/store/certificate_pair.hpp"
#include "protocol/result.hpp"

namespace qm::web {

// The DNS name the browser server's certificate is made for.
inline constexpr const char* kServerName = "quillmere.local";

// A fresh self-signed identity: an ECDSA key on P-384, signed with SHA-384, for kServerName.
Result<store::CertificatePair> make_identity();

// The identity kept in `<folder>/browser-tls.json`, made and saved when the file does not
// exist. A file that cannot be read or holds no valid identity is an error and is left as it
// is. Errors carry the context "preparing browser link".
Result<store::CertificatePair> load_identity(const std::filesystem::path& folder);

}  // namespace qm::web
