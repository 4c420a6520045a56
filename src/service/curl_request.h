#pragma once
// Every rule a single request to the service follows, in one place, so that
// the blocking transport and a loop driving several transfers at once (curl's
// multi interface) send exactly the same requests: configure_request() sets
// up an easy handle for one transfer, finish_request() turns the finished
// transfer into an HttpResult. Neither blocks nor retries.
//
// The answer is read into memory up to max_answer_bytes; a longer one is cut
// off at once and reported as too large, so a hostile or broken service cannot
// make the process grow without bound.
#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

inline constexpr std::size_t max_answer_bytes = std::size_t{1} << 20;

enum class TransportOutcome {
  answered,             // an HTTP answer arrived (any status)
  not_connected,        // refused, not resolved, connect time-out, handshake failed: nothing was sent
  certificate_refused,  // the service's certificate was not trusted: nothing was sent
  wrong_protocol,       // TLS to a plain-HTTP port, or plain HTTP to a TLS port: nothing was applied
  proxy_refused,        // the proxy answered the tunnel request with a refusal: nothing was sent
  answer_too_large,     // the answer went beyond max_answer_bytes
  failed_after_send,    // time-out or dropped connection: the request may have arrived
  // A kept-alive connection the server had closed while idle, found closed
  // before any byte of the answer came: the request was never processed.
  closed_while_idle,
  interrupted,          // Ctrl-C
};

// Why a certificate was refused, when it was.
enum class CertificateFault {
  none,
  untrusted_issuer,  // signed by a CA the run does not trust
  other_name,        // valid, but for another host name or address
  other,             // expired, revoked, malformed, ...
};

struct HttpResult {
  TransportOutcome outcome = TransportOutcome::answered;
  long status = 0;
  std::string body;
  std::optional<long> retry_after_seconds;
  // "Idempotent-Replayed: true": the service answered from its store, for a
  // request it had applied before, and did not apply it again.
  bool replayed = false;
  std::string error;  // the transport's own words when nothing was answered
  std::string url;    // the address tried, for messages
  std::string proxy;  // the proxy it went through, as given (with any password); empty: none
  long proxy_status = 0;  // the proxy's answer to the tunnel request, for proxy_refused
  CertificateFault certificate_fault = CertificateFault::none;
  // The CA bundle trusted instead of the system's, and who chose it, for a
  // refused certificate: then that bundle does not vouch for the service.
  std::string ca_file;
  std::string ca_source;
  std::string location;  // the Location header of a redirect
};

// The HTTP status the service sent, also for an answer refused as too large;
// absent when no answer arrived.
inline std::optional<long> received_status(const HttpResult& result) {
  const bool answered = result.outcome == TransportOutcome::answered ||
                        (result.outcome == TransportOutcome::answer_too_large && result.status > 0);
  return answered ? std::optional<long>(result.status) : std::nullopt;
}

// Settings that hold for every request of a run (a handle configured with a
// CA file keeps it).
struct RequestSettings {
  std::string ca_file;  // PEM bundle trusted instead of the system's; empty: the system's
  // The proxy of every HTTPS request ("" for none), as the run chose it;
  // absent: curl reads the proxy variables itself.
  std::optional<std::string> proxy;
  std::string ca_source;  // who chose ca_file ("--cacert" or a variable's name), for messages
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; never holding a control character
  std::string_view body;             // must outlive the transfer: curl does not copy it
  // Open a new connection instead of reusing a kept-alive one.
  bool fresh_connection = false;
};

// What one transfer collects while it runs. It must stay at one address from
// configure_request() until finish_request(): the handle points into it.
struct TransferState {
  TransferState() = default;
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;
  ~TransferState();

  std::string url;
  std::string proxy;
  curl_slist* headers = nullptr;
  std::string body;
  std::optional<long> retry_after;
  bool replayed = false;
  std::string location;
  std::string ca_file;
  std::string ca_source;
  bool answer_too_large = false;
  char error_text[CURL_ERROR_SIZE] = {};
};

// Sets every option of one POST on handle. Throws std::invalid_argument, with
// nothing configured, when a header holds a control character: a line break
// in a value would add header lines of its own.
void configure_request(CURL* handle, const HttpRequest& request, const RequestSettings& settings,
                       TransferState& state);

// The outcome of a finished transfer; detaches the handle from state.
HttpResult finish_request(CURLcode code, CURL* handle, TransferState& state);

// Whether a transfer that failed with code, and had received no byte of an
// answer, died on a kept-alive connection the server had closed while idle:
// it was reused (no new connection made), or curl's own retries of such a
// connection ran out ("Connection died").
bool closed_while_idle(CURLcode code, bool reused_connection, std::string_view error);

// How a failed transfer is classed. request_started: curl got past connecting
// and the TLS handshake, so the request may have been (partly) sent.
TransportOutcome classify_failure(CURLcode code, bool request_started);

// Whether the value of an Idempotent-Replayed header says "true" (any case,
// blanks around it allowed).
bool is_replayed_value(std::string_view value);

}  // namespace lodestow
