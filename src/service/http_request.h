#pragma once
// The per-request libcurl settings and the reading of a finished transfer,
// shared by the blocking transport and the one that keeps several requests
// in flight, so both follow one set of request rules.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_transport.h"

namespace lodestow {

// What libcurl fills in while a request runs. libcurl keeps pointers into
// it, so it stays in place (not copied or moved) until the transfer ends.
class Exchange {
 public:
  Exchange() = default;
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::string body;
  std::optional<long> retry_after;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
};

// Sets every option of one POST on handle; the body is not copied and must
// outlive the transfer.
void configure_request(CURL* handle, const std::string& url, const std::vector<std::string>& headers,
                       std::string_view body, Exchange& exchange);

// The result of a transfer that ended with code.
HttpResult finish_request(CURL* handle, CURLcode code, Exchange& exchange);

}  // namespace lodestow
