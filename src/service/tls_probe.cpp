/*
 * Finds out whether a port speaks TLS by letting curl connect to the same address as https and
 * stop there. A certificate that is refused still counts as yes; a failed setup, a timeout or
 * another error counts as no.
 */
#include "service/tls_probe.h"

#include <curl/curl.h>

#include <memory>

#include "base/ascii_case.h"

namespace lodestow {

bool speaks_tls(const std::string& http_url) {
  if (!starts_with_ignoring_case(http_url, "http://")) return false;
  const std::string https_url = "https://" + http_url.substr(7);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), curl_easy_cleanup);
  if (!probe) return false;
  curl_easy_setopt(probe.get(), CURLOPT_URL, https_url.c_str());
  curl_easy_setopt(probe.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(probe.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(probe.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(probe.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(probe.get(), CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(probe.get(), CURLOPT_TIMEOUT, 10L);
  const CURLcode code = curl_easy_perform(probe.get());
  // A handshake that got as far as the certificate spoke TLS, trusted or not.
  switch (code) {
    case CURLE_OK:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

}  // namespace lodestow
