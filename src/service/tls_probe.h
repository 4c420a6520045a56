#pragma once
// Whether a port speaks TLS, asked only after plain HTTP got an empty reply:
// a TLS service drops a plain request without a word, which alone reads like
// a service that crashed. A TLS handshake is tried there; no request is sent.
#include <string>

namespace lodestow {

// http_url: the plain http:// address that got no reply.
bool speaks_tls(const std::string& http_url);

}  // namespace lodestow
