/*
 * Builds a throwaway certificate authority and a server certificate signed by it, and returns
 * both, with the server's key, as PEM text. The authority is made first because the server
 * certificate takes its issuer name and key identifier from it and is signed with its key. A
 * failed check ends the process, so callers get no error to handle.
 */
#include "tools/relay/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace qm::testing {
namespace {

// The free function is a template argument, so the pointers need no deleter passed in. It must
// return void, which is why Bio uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok) {
  if (!ok) std::abort();  // a test fixture that can't be made: nothing sensible follows
}

// Adds one extension from its OpenSSL configuration text. The context tells "hash" and "keyid"
// whose keys to use. X509_add_ext stores a copy, so the extension is freed here.
void extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority, for which `signer` must be the private half of
// `key`; otherwise the result is a server certificate for `common_name`.
Cert make(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* signer,
          long serial) {
  Cert cert(X509_new());
  check(cert != nullptr);
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so that a slightly slow clock still accepts it, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* by = issuer ? issuer : cert.get();
  // Hashes the public key, so it must come after X509_set_pubkey. The authority needs this
  // identifier before "keyid:always" can copy it into a server certificate.
  extend(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (!issuer) {
    extend(cert.get(), by, NID_basic_constraints, "critical,CA:TRUE");
    extend(cert.get(), by, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(cert.get(), by, NID_authority_key_identifier, "keyid:always");
    extend(cert.get(), by, NID_basic_constraints, "critical,CA:FALSE");
    extend(cert.get(), by, NID_ext_key_usage, "serverAuth");
    // An IP literal is named as an address: host name checks match those against IP
    // entries only.
    boost::system::error_code not_ip;
    boost::asio::ip::make_address(common_name, not_ip);
    extend(cert.get(), by, NID_subject_alt_name, ((not_ip ? "DNS:" : "IP:") + common_name).c_str());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0);
  return cert;
}

std::string pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(const std::string& host) {
  Key authority_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(authority_key && server_key);
  // Each authority its own name: a store that trusts several finds the right one.
  static std::atomic<unsigned> made{0};
  // The process id separates test programs running at once and the counter separates authorities
  // within one, as in "Test authority 4242.1".
  const std::string name =
      "Test authority " + std::to_string(::getpid()) + "." + std::to_string(++made);
  Cert authority = make(authority_key.get(), name, nullptr, authority_key.get(), 1);
  Cert server = make(server_key.get(), host, authority.get(), authority_key.get(), 2);
  return TestCertificates{pem(authority.get()), pem(server.get()), pem(server_key.get())};
}

}  // namespace qm::testing
