#pragma once

#include <string>

namespace qm::testing {

// A certificate authority made for one test run and a server certificate it signed.
struct TestCertificates {
  std::string authority;    // the authority's certificate, PEM
  std::string certificate;  // the server's, PEM
  std::string private_key;  // the server's key, PEM
};

// The server certificate names `host` (a DNS name or an IP address) and nothing else.
TestCertificates make_test_certificates(const std::string& host);

}  // namespace qm::testing
