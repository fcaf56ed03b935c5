#pragma once

// A self-signed certificate on a fresh P-384 key, as both of our TLS servers (the browser page
// and the direct path) present one: only the key's holder can answer for it.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "protocol/result.hpp"

namespace qm::tls {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;

// The TLS library's own reason for its last failure, after our words.
Error tls_error(std::string what);

struct SelfSigned {
  Key key;
  Certificate certificate;
};

// Named `name` (subject and DNS name), serial 1, valid from now for `seconds`, signed with
// SHA-384.
Result<SelfSigned> self_signed(const std::string& name, long seconds);

}  // namespace qm::tls
