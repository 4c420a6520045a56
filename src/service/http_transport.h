#pragma once
// One libcurl handle for the whole run, on the run's ConnectionShare, so the
// connection is kept alive and reused between requests; a request that finds
// it closed by the server before any answer is sent again at once on a new
// connection. The transport only moves bytes and says what went
// wrong; what counts as success and whether to retry is the client's call.
// The rules of each request live in curl_request.h.
#include <string>
#include <string_view>
#include <vector>

#include "service/connection_share.h"
#include "service/curl_request.h"

namespace lodestow {

class HttpTransport {
 public:
  // connections must outlive the transport.
  explicit HttpTransport(const ConnectionShare& connections, RequestSettings settings = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  HttpResult post(const std::string& url, const std::vector<std::string>& headers, std::string_view body);

 private:
  RequestSettings settings_;
  CURL* handle_;
};

}  // namespace lodestow
