#pragma once
// A throw-away certificate authority and server certificates, made at test
// time with OpenSSL so no key material is kept in the repository. Keys are
// EC P-256: quick to make even in sanitizer builds.
#include <string>

namespace lodestow::testing {

struct CertificateFiles {
  std::string ca_cert;      // PEM: the CA a client must trust
  std::string server_cert;  // PEM: the server certificate, signed by the CA
  std::string server_key;   // PEM: its private key
};

// Writes the three files into dir. The server certificate names
// subject_alt_name, given in OpenSSL's form ("IP:127.0.0.1", "DNS:example.test").
CertificateFiles make_certificates(const std::string& dir, const std::string& subject_alt_name);

}  // namespace lodestow::testing
