#pragma once
// One libcurl handle for the whole run, so the connection is kept alive and
// reused between requests (and by the transport that keeps several requests
// in flight, which shares its connection cache). The transport only moves bytes and says what went
// wrong; what counts as success and whether to retry is the client's call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

enum class TransportOutcome {
  answered,           // an HTTP answer arrived (any status)
  not_connected,      // refused, name not resolved, TLS handshake failed: safe to retry
  failed_after_send,  // time-out or dropped connection: the request may have arrived
  interrupted,        // Ctrl-C
};

struct HttpResult {
  TransportOutcome outcome = TransportOutcome::answered;
  long status = 0;
  std::string body;
  std::optional<long> retry_after_seconds;
  std::string error;  // the transport's own words when nothing was answered
};

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  HttpResult post(const std::string& url, const std::vector<std::string>& headers,
                  std::string_view body);

  // CURLSH* holding the connection cache, so that requests run by another
  // transport reuse this one's kept-alive connection.
  void* connection_share() const { return share_; }

 private:
  void* share_;   // CURLSH*
  void* handle_;  // CURL*, kept opaque so callers need not include curl
};

}  // namespace lodestow
