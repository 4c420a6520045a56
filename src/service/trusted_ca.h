#pragma once
// Which CA bundle the run trusts: --cacert, else CURL_CA_BUNDLE, else
// SSL_CERT_FILE (the variables curl's own tool reads), else the system's
// store. A bundle replaces the system's store; verification itself is never
// switched off.
#include <optional>
#include <string>

namespace lodestow {

struct TrustedCa {
  std::string file;    // empty: the system's store
  std::string source;  // where file came from, for messages: "--cacert" or the variable's name
};

TrustedCa trusted_ca(const std::optional<std::string>& cacert_option);

// "Trusting the CA certificates in FILE (given by --cacert)", or the
// system's store, for the verbose log.
std::string trust_description(const TrustedCa& ca);

// Empty when the bundle can be read; otherwise why not, as one line.
std::string unreadable_ca_reason(const TrustedCa& ca);

}  // namespace lodestow
