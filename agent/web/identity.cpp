#include "agent/web/identity.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace qm::web {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Memory = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// The TLS library's own reason for the last failure, after our words.
Error tls_error(std::string what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::move(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(reason).context(std::move(what));
}

Result<std::string> text_of(BIO* memory) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  if (length <= 0 || data == nullptr) return tls_error("couldn't write the identity");
  return std::string(data, static_cast<std::size_t>(length));
}

std::filesystem::path file_in(const std::filesystem::path& folder) {
  return folder / "browser-tls.json";
}

}  // namespace

Result<store::CertificatePair> make_identity() {
  Key key(EVP_EC_gen("P-384"));
  if (!key) return tls_error("couldn't make a key");
  Certificate cert(X509_new());
  if (!cert) return tls_error("couldn't make a certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kServerName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  const std::string san = std::string("DNS:") + kServerName;
  Extension extension(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>(san.c_str())));
  if (!extension || !X509_add_ext(cert.get(), extension.get(), -1)) {
    return tls_error("couldn't name the certificate");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha384()) == 0) {
    return tls_error("couldn't sign the certificate");
  }
  Memory cert_pem(BIO_new(BIO_s_mem()));
  Memory key_pem(BIO_new(BIO_s_mem()));
  if (!cert_pem || !key_pem || !PEM_write_bio_X509(cert_pem.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return tls_error("couldn't write the identity");
  }
  store::CertificatePair pair;
  QM_TRY_ASSIGN(pair.certificate, text_of(cert_pem.get()));
  QM_TRY_ASSIGN(pair.private_key, text_of(key_pem.get()));
  return pair;
}

Result<store::CertificatePair> load_identity(const std::filesystem::path& folder) {
  auto inner = [&]() -> Result<store::CertificatePair> {
    QM_TRY_ASSIGN(std::optional<store::CertificatePair> kept,
                  store::load_certificate_pair(file_in(folder)));
    if (kept) return std::move(*kept);
    QM_TRY_ASSIGN(store::CertificatePair made, make_identity());
    QM_TRY(store::save_certificate_pair(file_in(folder), made));
    return made;
  };
  auto pair = inner();
  if (!pair) return std::move(pair).error().context("preparing browser link");
  return pair;
}

}  // namespace qm::web
