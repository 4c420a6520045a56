#pragma once
// The run's only channel to the service, over HTTPS (plain HTTP to loopback
// only). Login blocks, with its retries; a login that fails never returns
// normally: it raises RunExit with status 3 and a one-line message.
//
// Uploads are carried by the posting phase's event loop (several may be in
// flight): the client gives it what every upload carries (address rules,
// headers, the secrets to hide; the kept-alive connections are the run's
// ConnectionShare, which the client uses too), and the loop
// judges each answer with the same retry policy and failure texts, so that
// a batch is only recorded as posted after the service has taken it.
#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_transport.h"
#include "service/proxy_choice.h"
#include "service/secret_redaction.h"
#include "service/trusted_ca.h"

namespace lodestow {

class CvServer {
 public:
  // Refuses an address it will not talk to with RunExit(status 2). cacert:
  // the --cacert option; without it the CA variables are read. The login
  // goes over connections, which must outlive the client.
  CvServer(std::string_view server, const ConnectionShare& connections,
           const std::optional<std::string>& cacert = std::nullopt);

  const std::string& server_url() const { return server_url_; }
  // server_url() with a password in it shown as "***".
  std::string shown_url() const;
  // Which CA certificates an HTTPS service is checked against, and where
  // that choice came from; empty for plain HTTP, which checks none.
  std::string trust_description() const;
  // Which proxy HTTPS requests go through and where that came from; empty
  // for plain HTTP, which never uses one.
  std::string proxy_description() const;

  void uat_login(const std::string& token);
  void login(const std::string& user, const std::string& password);

  // The headers every upload carries (after login); idempotency_key is sent
  // as the Idempotency-Key header.
  std::vector<std::string> upload_headers(std::string_view idempotency_key) const;
  const SecretRedactor& secrets() const { return secrets_; }
  const RequestSettings& request_settings() const { return settings_; }

  // --retry-for: how long after a request's first failure its retries go on
  // (zero: the default count of retries).
  void set_retry_window(std::chrono::seconds retry_for) { retry_for_ = retry_for; }
  std::chrono::seconds retry_window() const { return retry_for_; }
  // Where the credential came from ("--token-file /etc/lodestow/token",
  // "LODESTOW_TOKEN", "--user"), and the line that tells what to do when
  // the service refuses it at upload (401, 403).
  void set_credential_source(std::string source) { credential_source_ = std::move(source); }
  std::string refused_credential_hint() const;
  // Retries of the login so far, for the run's counts.
  int retries() const { return retries_total_; }

 private:
  void check_trust() const;
  HttpResult send_with_retries(const std::string& operation, const std::string& url,
                               const std::vector<std::string>& headers, std::string_view body);
  [[noreturn]] void fail(const std::string& message) const;

  std::string server_url_;
  std::string authorization_;
  TrustedCa trusted_ca_;
  ProxyChoice proxy_;
  RequestSettings settings_;
  SecretRedactor secrets_;  // never shown in any message
  HttpTransport transport_;
  std::chrono::seconds retry_for_{0};
  std::string credential_source_;
  int retries_total_ = 0;
  // Of the last request sent: its retries, and for how long since its first failure.
  int retries_ = 0;
  std::chrono::steady_clock::duration retrying_for_{};
};

}  // namespace lodestow
