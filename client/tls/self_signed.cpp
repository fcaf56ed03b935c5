/*
 * Builds a key and a certificate signed with that same key, and turns OpenSSL failures into Error
 * values. Owning pointers hold each object, so an early return frees what was made so far, and
 * success moves the key and certificate out together. Names, dates, public key and extension are
 * set before signing because the signature covers them.
 */
#include "client/tls/self_signed.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace qm::tls {

Error tls_error(std::string what) {
  // Takes the oldest queued error and then empties the queue, so leftovers can't be reported for a
  // later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::move(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(reason).context(std::move(what));
}

Result<SelfSigned> self_signed(const std::string& name, long seconds) {
  using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
  Key key(EVP_EC_gen("P-384"));
  if (!key) return tls_error("couldn't make a key");
  Certificate cert(X509_new());
  if (!cert) return tls_error("couldn't make a certificate");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  const std::string san = "DNS:" + name;
  Extension extension(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>(san.c_str())));
  if (!extension || !X509_add_ext(cert.get(), extension.get(), -1)) {
    return tls_error("couldn't name the certificate");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha384()) == 0) {
    return tls_error("couldn't sign the certificate");
  }
  return SelfSigned{std::move(key), std::move(cert)};
}

}  // namespace qm::tls
