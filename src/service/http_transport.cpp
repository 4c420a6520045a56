#include "service/http_transport.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "generated/build_settings.h"
#include "service/http_request.h"
#include "service/interrupt.h"

namespace lodestow {
namespace {

constexpr long connect_timeout_seconds = 30;
constexpr long request_timeout_seconds = 300;

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

std::optional<long> parse_retry_after(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc{} || end != value.data() + value.size() || seconds < 0) return std::nullopt;
  return seconds;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view name = "retry-after:";
  if (line.size() > name.size()) {
    bool match = true;
    for (size_t i = 0; i < name.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    }
    if (match) static_cast<Exchange*>(user)->retry_after = parse_retry_after(line.substr(name.size()));
  }
  return size * count;
}

int abort_on_interrupt(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return interrupt_requested() ? 1 : 0;
}

TransportOutcome classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return TransportOutcome::not_connected;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportOutcome::interrupted;
    default:
      return TransportOutcome::failed_after_send;
  }
}

}  // namespace

Exchange::~Exchange() { curl_slist_free_all(headers); }

void configure_request(CURL* curl, const std::string& url, const std::vector<std::string>& headers,
                       std::string_view body, Exchange& exchange) {
  for (const auto& header : headers) exchange.headers = curl_slist_append(exchange.headers, header.c_str());
  static const std::string user_agent = std::string("Lodestow/") + build::version;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, exchange.headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_on_interrupt);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exchange.error_text);
}

HttpResult finish_request(CURL* curl, CURLcode code, Exchange& exchange) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  HttpResult result;
  if (code != CURLE_OK) {
    result.outcome = classify(code);
    result.error = exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.body = std::move(exchange.body);
  result.retry_after_seconds = exchange.retry_after;
  return result;
}

HttpTransport::HttpTransport() {
  static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURLSH* share = global_ready ? curl_share_init() : nullptr;
  CURL* handle = share != nullptr ? curl_easy_init() : nullptr;
  if (handle == nullptr) {
    curl_share_cleanup(share);
    throw std::runtime_error("could not initialise the HTTP library");
  }
  // One thread uses the share, so it needs no lock callbacks.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_easy_setopt(handle, CURLOPT_SHARE, share);
  share_ = share;
  handle_ = handle;
}

HttpTransport::~HttpTransport() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

HttpResult HttpTransport::post(const std::string& url, const std::vector<std::string>& headers,
                               std::string_view body) {
  CURL* curl = static_cast<CURL*>(handle_);
  Exchange exchange;
  configure_request(curl, url, headers, body, exchange);
  return finish_request(curl, curl_easy_perform(curl), exchange);
}

}  // namespace lodestow
