#pragma once
// The run's only channel to the service: login and batch upload over HTTPS
// (plain HTTP to loopback only). Login blocks; a failed login never returns
// normally: it raises RunExit with status 3 and a one-line message.
//
// Uploads are carried by the caller's event loop (several may be in flight),
// so the client does not send them itself: it gives each upload its
// request, and judges each attempt's result (taken, retry after a wait, or
// failed with its message). Only a "taken" verdict lets a batch be recorded
// as posted.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_transport.h"

namespace lodestow {

class CvServer {
 public:
  // Refuses an address it will not talk to with RunExit(status 2).
  explicit CvServer(std::string_view server);

  const std::string& server_url() const { return server_url_; }

  void uat_login(const std::string& token);
  void login(const std::string& user, const std::string& password);

  struct Request {
    std::string url;
    std::vector<std::string> headers;
  };
  // The request of an upload to path; idempotency_key is sent as the
  // Idempotency-Key header. The JSON body goes with it unchanged.
  Request upload_request(std::string_view path, std::string_view idempotency_key) const;

  struct Verdict {
    enum class Next { taken, retry, failed, interrupted };
    Next next = Next::failed;
    nlohmann::json answer;   // taken: the decoded JSON object of the answer
    long wait_seconds = 0;   // retry: the pause before the next attempt
    bool throttled = false;  // retry: the service asked for fewer requests (429, 503)
    std::string message;     // retry: the notice to show; failed: the failure line
  };
  // Judges one attempt of an upload after retries_done earlier retries.
  Verdict judge_upload(const HttpResult& result, int retries_done) const;

  // The transport whose kept-alive connections uploads reuse.
  const HttpTransport& transport() const { return transport_; }

 private:
  struct Attempt;
  Attempt judge_attempt(const std::string& operation, const HttpResult& result, int retries_done) const;
  HttpResult send_with_retries(const std::string& operation, const std::string& url,
                               const std::vector<std::string>& headers, std::string_view body);
  [[noreturn]] void fail(const std::string& message) const;
  std::string redacted(std::string text) const;

  std::string server_url_;
  std::string authorization_;
  std::vector<std::string> secrets_;  // never shown in any message
  HttpTransport transport_;
};

}  // namespace lodestow
