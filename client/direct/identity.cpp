/*
 * Makes the certificate and private key that the answering end gives its QUIC endpoint, both as
 * DER bytes. The key is wrapped as PKCS#8 before it is encoded, and a failure at any step returns
 * an error instead of a partial identity.
 */
#include <openssl/x509.h>

#include <memory>

#include "client/direct/quic.hpp"
#include "client/tls/self_signed.hpp"

namespace qm::direct {
namespace {

using tls::tls_error;
using KeyInfo =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, tls::Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Encodes twice: with a null output the encoder only reports the length, then it writes into a
// buffer of that size. The second call moves `at` forward, which is why it is a separate pointer.
template <class T, int (*Encode)(const T*, unsigned char**)>
Result<Bytes> der(const T* object, const char* what) {
  const int length = Encode(object, nullptr);
  if (length <= 0) return tls_error(what);
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* at = out.data();
  if (Encode(object, &at) != length) return tls_error(what);
  return out;
}

}  // namespace

Result<ServerIdentity> make_server_identity() {
  auto made = tls::self_signed("quillmere", 60L * 60 * 24);
  if (!made) return std::move(made).error().context("making the path's certificate");
  const tls::Key& key = made->key;
  const tls::Certificate& cert = made->certificate;
  KeyInfo info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return tls_error("couldn't write the path's key");
  ServerIdentity identity;
  QM_TRY_ASSIGN(identity.certificate,
                (der<X509, i2d_X509>(cert.get(), "couldn't write the path's certificate")));
  QM_TRY_ASSIGN(identity.private_key, (der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(
                                          info.get(), "couldn't write the path's key")));
  return identity;
}

}  // namespace qm::direct
