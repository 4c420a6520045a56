#include "service/http_transport.h"

#include <stdexcept>

namespace lodestow {

HttpTransport::HttpTransport(RequestSettings settings) : settings_(std::move(settings)) {
  static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  share_ = global_ready ? curl_share_init() : nullptr;
  handle_ = share_ != nullptr ? curl_easy_init() : nullptr;
  if (handle_ == nullptr) {
    curl_share_cleanup(share_);
    throw std::runtime_error("could not initialise the HTTP library");
  }
  // One thread uses the share, so it needs no lock callbacks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_easy_setopt(handle_, CURLOPT_SHARE, share_);
}

HttpTransport::~HttpTransport() {
  curl_easy_cleanup(handle_);
  curl_share_cleanup(share_);
}

HttpResult HttpTransport::post(const std::string& url, const std::vector<std::string>& headers,
                               std::string_view body) {
  TransferState state;
  configure_request(handle_, HttpRequest{url, headers, body}, settings_, state);
  CURLcode code = curl_easy_perform(handle_);
  return finish_request(code, handle_, state);
}

}  // namespace lodestow
