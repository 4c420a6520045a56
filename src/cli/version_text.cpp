/*
 * Joins a constant of the build with the versions that libcurl and OpenSSL report when called.
 */
#include "cli/version_text.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>

#include "generated/build_settings.h"

namespace lodestow {
namespace {

std::string openssl_part() { return fmt::format("OpenSSL/{}", OpenSSL_version(OPENSSL_VERSION_STRING)); }

std::string libcurl_part() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string part = fmt::format("libcurl/{}", curl->version);
  // The TLS library libcurl speaks through, when it is not the OpenSSL below.
  const std::string tls = curl->ssl_version != nullptr ? curl->ssl_version : "";
  const std::string openssl = openssl_part();
  // ssl_version has the form of openssl_part(), such as "OpenSSL/3.0.11", so equal strings would
  // only repeat it; another TLS library or another OpenSSL version is named.
  if (!tls.empty() && tls != openssl) part += fmt::format(" (TLS: {})", tls);
  return part;
}

}  // namespace

std::string version_text() {
  return fmt::format("Lodestow v{}\n{} {}\n", build::version, libcurl_part(), openssl_part());
}

}  // namespace lodestow
