#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "client/direct/quic.hpp"

namespace qm::direct {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using KeyInfo =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

Error tls_error(std::string what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::move(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(reason).context(std::move(what));
}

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
  Key key(EVP_EC_gen("P-384"));
  if (!key) return tls_error("couldn't make the path's key");
  Certificate cert(X509_new());
  if (!cert) return tls_error("couldn't make the path's certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillmere"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  Extension extension(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                          const_cast<char*>("DNS:quillmere")));
  if (!extension || !X509_add_ext(cert.get(), extension.get(), -1)) {
    return tls_error("couldn't name the path's certificate");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha384()) == 0) {
    return tls_error("couldn't sign the path's certificate");
  }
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
