#include "service/curl_request.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "generated/build_settings.h"
#include "base/ascii_case.h"
#include "base/control_characters.h"
#include "base/interrupt.h"
#include "service/base_address.h"
#include "service/retry_after.h"
#include "service/secret_redaction.h"
#include "service/tls_probe.h"

namespace lodestow {
namespace {

constexpr long connect_timeout_seconds = 30;
constexpr long request_timeout_seconds = 300;
constexpr long upload_buffer_bytes = 256 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (is_blank(value.front()) || value.front() == '\r' || value.front() == '\n')) value.remove_prefix(1);
  while (!value.empty() && (is_blank(value.back()) || value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const size_t bytes = size * count;
  if (bytes > max_answer_bytes - state.body.size()) {
    state.answer_too_large = true;
    return 0;  // makes curl stop the transfer with a write error
  }
  state.body.append(data, bytes);
  return bytes;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view retry_after = "retry-after:";
  constexpr std::string_view replayed = "idempotent-replayed:";
  constexpr std::string_view location = "location:";
  auto& state = *static_cast<TransferState*>(user);
  if (line.size() > location.size() && starts_with_ignoring_case(line, location)) {
    state.location = std::string(trimmed(line.substr(location.size())));
  } else if (line.size() > retry_after.size() && starts_with_ignoring_case(line, retry_after)) {
    state.retry_after = parse_retry_after(line.substr(retry_after.size()), std::chrono::system_clock::now());
  } else if (line.size() > replayed.size() && starts_with_ignoring_case(line, replayed)) {
    state.replayed = is_replayed_value(line.substr(replayed.size()));
  }
  return size * count;
}

int abort_on_interrupt(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return interrupt_requested() ? 1 : 0;
}

// Plain HTTP is only ever spoken to loopback; a proxy there would carry the
// password to another host in clear text. HTTPS keeps the proxy variables.
bool is_plain_http(std::string_view url) { return starts_with_ignoring_case(url, "http://"); }

bool mentions(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What OpenSSL's verification said about the chain; the host name is
// checked apart from it, so a good chain for another name says "ok".
CertificateFault certificate_fault_of(CURL* curl, std::string_view error) {
  long verify_result = 0;
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  switch (verify_result) {
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed certificate
    case 19:  // self-signed certificate in chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
    case 27:  // certificate not trusted
      return CertificateFault::untrusted_issuer;
    case 62:  // host name mismatch
    case 64:  // IP address mismatch
      return CertificateFault::other_name;
    default:
      break;
  }
  if (mentions(error, "subject name") || mentions(error, "does not match target host")) {
    return CertificateFault::other_name;
  }
  return CertificateFault::other;
}

// TLS spoken to a plain-HTTP port reads the service's plain answer as a
// record of a TLS version that does not exist; plain HTTP to a TLS port gets
// an empty reply, which only a handshake tried afterwards tells apart from a
// service that dropped the request.
bool is_wrong_protocol(CURLcode code, std::string_view url, std::string_view error) {
  if (code == CURLE_SSL_CONNECT_ERROR) return mentions(error, "wrong version number");
  if (code == CURLE_GOT_NOTHING && is_plain_http(url)) return speaks_tls(std::string(url));
  return false;
}

// A front server that speaks TLS on the port answers a plain request with a
// page of its own ("400 The plain HTTP request was sent to HTTPS port"):
// the service never saw it, and only the address can mend it.
bool is_plain_request_to_tls_port(const HttpResult& result) {
  return result.status == 400 && is_plain_http(result.url) &&
         mentions(ascii_lower(result.body), "plain http request was sent to https port");
}

// curl's own words may quote the address or the proxy whole, password and
// all ("Unsupported proxy syntax in 'http://ops:pw@...'").
std::string without_address_passwords(std::string_view text, std::string_view url, std::string_view proxy) {
  SecretRedactor passwords;
  for (const std::string& password : {password_of(url), password_of(proxy)}) {
    passwords.add(password);
    passwords.add(percent_decoded(password));
  }
  return passwords.redact(text);
}

}  // namespace

TransferState::~TransferState() { curl_slist_free_all(headers); }

bool is_replayed_value(std::string_view value) {
  value = trimmed(value);
  return value.size() == 4 && starts_with_ignoring_case(value, "true");
}

void configure_request(CURL* curl, const HttpRequest& request, const RequestSettings& settings,
                       TransferState& state) {
  for (const auto& header : request.headers) {
    if (has_control_character(header, "\t")) throw std::invalid_argument("a request header holds a control character");
  }
  static const std::string user_agent = std::string("Lodestow/") + build::version;

  state.url = request.url;
  curl_slist_free_all(state.headers);
  state.headers = nullptr;
  for (const auto& header : request.headers) state.headers = curl_slist_append(state.headers, header.c_str());
  // An empty Expect header stops curl from asking "100-continue" for large
  // bodies and then waiting a second for a service that does not answer it.
  state.headers = curl_slist_append(state.headers, "Expect:");
  state.body.clear();
  state.retry_after.reset();
  state.location.clear();
  state.ca_file = settings.ca_file;
  state.ca_source = settings.ca_source;
  state.answer_too_large = false;
  state.error_text[0] = '\0';

  curl_easy_setopt(curl, CURLOPT_URL, state.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1, one connection per request in flight. Over HTTP/2, libcurl
  // takes a front server's answer sent before it read the whole body (a 413,
  // or a 429 or 503 of a rate limit) and the reset of the stream that follows
  // for a framing error, so the status is lost; and it spins while a front
  // holds a request back. HTTP/1.1 reads such an answer as an answer.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state.headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // A batch's body (some 200 KB for 1000 rows) goes out in one or two
  // writes instead of four or more through curl's default 64 KiB buffer:
  // fewer copies, sends and polls. The buffer is kept per handle, so
  // 64 requests in flight hold 16 MiB of it at most.
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request_timeout_seconds);
  // A null value restores curl's default, which reads the proxy variables.
  // A proxy the run chose is used as it is: its no_proxy was already read.
  state.proxy = is_plain_http(request.url) ? std::string() : settings.proxy.value_or(std::string());
  curl_easy_setopt(curl, CURLOPT_PROXY,
                   is_plain_http(request.url) ? "" : settings.proxy ? settings.proxy->c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, settings.proxy && !is_plain_http(request.url) ? "" : nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    // Trusted instead of the system's store, so the default folder goes too.
    // Left alone otherwise: clearing curl's defaults would trust nothing.
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // Refuses an announced Content-Length beyond the cap before reading any of it.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_on_interrupt);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state.error_text);
}

bool closed_while_idle(CURLcode code, bool reused_connection, std::string_view error) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return reused_connection || mentions(error, "Connection died");
    default:
      return false;
  }
}

TransportOutcome classify_failure(CURLcode code, bool request_started) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return TransportOutcome::not_connected;
    case CURLE_OPERATION_TIMEDOUT:
      return request_started ? TransportOutcome::failed_after_send : TransportOutcome::not_connected;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportOutcome::certificate_refused;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportOutcome::interrupted;
    default:
      return TransportOutcome::failed_after_send;
  }
}

HttpResult finish_request(CURLcode code, CURL* curl, TransferState& state) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);

  HttpResult result;
  result.url = state.url;
  result.proxy = state.proxy;
  if (state.answer_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.outcome = TransportOutcome::answer_too_large;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.error = "answer too large";
    return result;
  }
  if (code != CURLE_OK) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    result.outcome = classify_failure(code, pretransfer > 0);
    result.error = without_address_passwords(state.error_text[0] != '\0' ? state.error_text : curl_easy_strerror(code),
                                             state.url, state.proxy);
    long new_connections = 0;
    long answer_bytes = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
    curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &answer_bytes);
    if (answer_bytes == 0 && closed_while_idle(code, new_connections == 0, result.error)) {
      result.outcome = TransportOutcome::closed_while_idle;
      return result;
    }
    // A proxy that refused the tunnel passed nothing on to the service.
    long tunnel_status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299)) {
      result.outcome = TransportOutcome::proxy_refused;
      result.proxy_status = tunnel_status;
    } else if (result.outcome == TransportOutcome::certificate_refused) {
      result.certificate_fault = certificate_fault_of(curl, result.error);
      result.ca_file = state.ca_file;
      result.ca_source = state.ca_source;
    } else if (is_wrong_protocol(code, state.url, result.error)) {
      result.outcome = TransportOutcome::wrong_protocol;
    }
    return result;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.body = std::move(state.body);
  result.retry_after_seconds = state.retry_after;
  result.replayed = state.replayed;
  result.location = std::move(state.location);
  if (is_plain_request_to_tls_port(result)) result.outcome = TransportOutcome::wrong_protocol;
  return result;
}

}  // namespace lodestow
