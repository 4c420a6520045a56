#include "service/http_transport.h"

#include <stdexcept>

namespace lodestow {

HttpTransport::HttpTransport(const ConnectionShare& connections, RequestSettings settings)
    : settings_(std::move(settings)), handle_(curl_easy_init()) {
  if (handle_ == nullptr) throw std::runtime_error("could not initialise the HTTP library");
  curl_easy_setopt(handle_, CURLOPT_SHARE, connections.handle());
}

HttpTransport::~HttpTransport() { curl_easy_cleanup(handle_); }

HttpResult HttpTransport::post(const std::string& url, const std::vector<std::string>& headers,
                               std::string_view body) {
  TransferState state;
  configure_request(handle_, HttpRequest{url, headers, body}, settings_, state);
  CURLcode code = curl_easy_perform(handle_);
  return finish_request(code, handle_, state);
}

}  // namespace lodestow
