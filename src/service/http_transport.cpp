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
  HttpRequest request{url, headers, body};
  for (;;) {
    TransferState state;
    configure_request(handle_, request, settings_, state);
    CURLcode code = curl_easy_perform(handle_);
    HttpResult result = finish_request(code, handle_, state);
    // A kept-alive connection the server had closed while idle never
    // carried the request: it goes again at once, on a new connection.
    if (result.outcome != TransportOutcome::closed_while_idle || request.fresh_connection) return result;
    request.fresh_connection = true;
  }
}

}  // namespace lodestow
