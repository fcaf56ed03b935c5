/*
 * Supplies the browser server's certificate and private key as PEM text. load_identity asks the
 * store first; only when that reports no pair does make_identity create one, which is saved before
 * it is returned, so later starts present the same certificate.
 */
#include "agent/web/identity.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "client/tls/self_signed.hpp"

namespace qm::web {

namespace {

using tls::tls_error;
using Memory = std::unique_ptr<BIO, tls::Freer<BIO, BIO_free_all>>;

// Copies the text out, since the BIO keeps the bytes and frees them with itself. Empty output
// counts as a failure.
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
  // The product is 315,360,000 seconds, or 3650 days.
  QM_TRY_ASSIGN(tls::SelfSigned made, tls::self_signed(kServerName, 60L * 60 * 24 * 3650));
  const tls::Key& key = made.key;
  const tls::Certificate& cert = made.certificate;
  Memory cert_pem(BIO_new(BIO_s_mem()));
  Memory key_pem(BIO_new(BIO_s_mem()));
  // The null cipher writes the key as unencrypted PEM, so reading it back needs no password.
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
  // The lambda catches the macros' early returns, so each failure gets the same context below.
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
