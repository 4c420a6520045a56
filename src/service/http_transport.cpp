#include "service/http_transport.h"

#include <stdexcept>

namespace lodestow {

HttpTransport::HttpTransport(RequestSettings settings) : settings_(std::move(settings)) {
  static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  handle_ = global_ready ? curl_easy_init() : nullptr;
  if (handle_ == nullptr) throw std::runtime_error("could not initialise the HTTP library");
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
