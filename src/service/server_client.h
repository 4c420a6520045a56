#pragma once
// The run's only channel to the service: login and batch upload over HTTPS
// (plain HTTP to loopback only). A call that fails never returns normally:
// it raises RunExit with status 3 and a one-line message, so a batch can
// only be recorded as posted after the service has taken it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_transport.h"
#include "service/secret_redaction.h"
#include "service/trusted_ca.h"

namespace lodestow {

class CvServer {
 public:
  // Refuses an address it will not talk to with RunExit(status 2). cacert:
  // the --cacert option; without it the CA variables are read.
  explicit CvServer(std::string_view server, const std::optional<std::string>& cacert = std::nullopt);

  const std::string& server_url() const { return server_url_; }

  void uat_login(const std::string& token);
  void login(const std::string& user, const std::string& password);

  // Posts a JSON body; idempotency_key is sent as the Idempotency-Key header.
  // Returns the decoded JSON object of the answer.
  nlohmann::json post(std::string_view path, std::string_view json_body,
                      std::string_view idempotency_key);

  // The headers every upload carries (after login), for callers that drive
  // transfers themselves.
  std::vector<std::string> upload_headers(std::string_view idempotency_key) const;
  const SecretRedactor& secrets() const { return secrets_; }
  const RequestSettings& request_settings() const { return settings_; }
  // The transport whose kept-alive connections those callers reuse.
  const HttpTransport& transport() const { return transport_; }

  // The HTTP status of the last answer to the last request, if one came.
  std::optional<long> last_http_status() const { return last_http_status_; }

 private:
  void check_trust() const;
  HttpResult send_with_retries(const std::string& operation, const std::string& url,
                               const std::vector<std::string>& headers, std::string_view body);
  [[noreturn]] void fail(const std::string& message) const;

  std::string server_url_;
  std::string authorization_;
  TrustedCa trusted_ca_;
  RequestSettings settings_;
  SecretRedactor secrets_;  // never shown in any message
  std::optional<long> last_http_status_;
  HttpTransport transport_;
};

}  // namespace lodestow
