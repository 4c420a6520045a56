/*
 * Sets up the run's access to the service and obtains the credential that uploads carry. The
 * constructor settles the address, CA choice and proxy; then uat_login or login fills
 * authorization_, which upload_headers copies, so one of them has to run first. login posts
 * through send_with_retries, which lets next_step judge each result and waits between attempts.
 * Each credential joins secrets_ before a request carries it, so that texts from the service can
 * be redacted, and failures leave as RunExit.
 */
#include "service/server_client.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/ascii_case.h"
#include "service/base_address.h"
#include "base/console_messages.h"
#include "base/control_characters.h"
#include "service/failure_messages.h"
#include "base/interrupt.h"
#include "service/retries_told.h"
#include "service/retry_policy.h"
#include "service/upload_answer.h"
#include "base/run_exit.h"

namespace lodestow {
namespace {

// Waits in small steps so that Ctrl-C is not held up by a long pause.
void pause_for(long seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // The flag is looked at before each 50 ms sleep, so an interrupt ends even a 60 s wait almost
    // at once.
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// With the default error handler, dump throws on bytes that are not valid UTF-8, such as a Latin-1
// password; replace puts U+FFFD in their place.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A token goes into a header line; anything but visible ASCII could end the
// line early or be read differently by the service.
bool is_visible_ascii(std::string_view text) {
  // The lambda takes unsigned char because a plain char may be signed: byte 0xE9 would then be
  // negative and pass the test against 0x80.
  return !text.empty() && !has_control_character(text) &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c != ' ' && c < 0x80; });
}

std::string base_url_or_refusal(std::string_view server) {
  BaseAddress address = make_base_address(server);
  if (address.url.empty()) throw RunExit(exit_status::usage, address.error);
  return std::move(address.url);
}

// A proxy address curl cannot read would fail every request as a proxy
// that cannot be reached, retried for nothing: it is the operator's to mend.
void refuse_unreadable_proxy(const ProxyChoice& proxy) {
  if (proxy.url.empty()) return;
  std::string fault = url_syntax_fault(proxy.url, true);
  if (fault.empty()) {
    const auto scheme_end = proxy.url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "http" : ascii_lower(proxy.url.substr(0, scheme_end));
    const bool known = scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
                       scheme == "socks5" || scheme == "socks5h";
    if (!known) fault = "a proxy scheme curl does not speak";
  }
  if (fault.empty()) return;
  // This text does not pass through secrets_, which the constructor fills only after this check,
  // so the password is taken out here.
  throw RunExit(exit_status::usage, fmt::format("Usage error: the proxy address {} (given by {}) is not valid ({}).",
                                                without_password(proxy.url), proxy.source, fault));
}

RequestSettings settings_for(const TrustedCa& ca, const ProxyChoice& proxy) { return RequestSettings{ca.file, proxy.url, ca.source}; }

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here: proxy_
// reads server_url_, settings_ reads trusted_ca_ and proxy_, and transport_ takes settings_.
// Reordering the declarations could hand one of them a member that is not yet built.
CvServer::CvServer(std::string_view server, const ConnectionShare& connections,
                   const std::optional<std::string>& cacert)
    : server_url_(base_url_or_refusal(server)),
      trusted_ca_(trusted_ca(cacert)),
      proxy_(choose_proxy(server_url_, [](const char* name) { return std::getenv(name); })),
      settings_(settings_for(trusted_ca_, proxy_)),
      transport_(connections, settings_) {
  refuse_unreadable_proxy(proxy_);
  // A service (or curl) that echoes the address's or the proxy's password
  // must not show it, as written or as the service received it.
  for (const std::string& password : {password_of(server_url_), password_of(proxy_.url)}) {
    secrets_.add(password);
    // A password written "p%40ss" in the address is hidden both in that form and as "p@ss".
    secrets_.add(percent_decoded(password));
  }
}

std::string CvServer::proxy_description() const {
  if (!starts_with_ignoring_case(server_url_, "https://")) return {};
  // The namespace is spelled out because the member of the same name hides the free function.
  return lodestow::proxy_description(proxy_);
}

std::string CvServer::shown_url() const { return without_password(server_url_); }

std::string CvServer::trust_description() const {
  if (!starts_with_ignoring_case(server_url_, "https://")) return {};
  return lodestow::trust_description(trusted_ca_);
}

// Checked when the run first talks to the service, so a validate-only run
// and plain HTTP to loopback do not care about a stale CA variable.
void CvServer::check_trust() const {
  if (!starts_with_ignoring_case(server_url_, "https://")) return;
  std::string reason = unreadable_ca_reason(trusted_ca_);
  if (!reason.empty()) throw RunExit(exit_status::usage, reason);
}

// Sends nothing: a token the service does not accept shows only when an upload is answered.
void CvServer::uat_login(const std::string& token) {
  check_trust();
  secrets_.add(token);
  authorization_ = "Authorization: UAT " + token;
}

void CvServer::login(const std::string& user, const std::string& password) {
  check_trust();
  secrets_.add(password);
  nlohmann::json request = {{"email", user}, {"password", password}};
  std::vector<std::string> headers = {"Accept: application/json", "Content-Type: application/json"};
  // Transport failures end the run inside this call. What comes back is an answer of any status,
  // including a 503 that outlasted its retries.
  HttpResult result = send_with_retries("Login", server_url_ + "/api/v2/auth/login/", headers, json_text(request));
  auto parsed = nlohmann::json::parse(result.body, nullptr, false);
  // The order of these tests matters: operator[] on a non-const object inserts a null for a
  // missing key, and get_ref throws when the value is not a string.
  bool ok = result.status >= 200 && result.status < 300 && parsed.is_object() &&
            parsed.contains("token") && parsed["token"].is_string() &&
            !parsed["token"].get_ref<const std::string&>().empty();
  if (!ok) {
    std::string why = "the service gave no token";
    if (result.status == 401 || result.status == 403) {
      why = "the service refused the e-mail or password";
    } else if (is_retry_status(result.status)) {
      why = fmt::format("the service is still unavailable after {} retries", max_retries);
    } else if (result.status >= 300 && result.status < 400 && !result.location.empty()) {
      why = "the address answered with a redirect; give --server the address the service has moved to";
    }
    fail(fmt::format("Login failed: {} ({}).", why, describe_result(result, secrets_)));
  }
  const std::string& token = parsed["token"].get_ref<const std::string&>();
  // Added before the check below, so the token is already hidden in whatever is redacted from here
  // on.
  secrets_.add(token);
  if (!is_visible_ascii(token)) {
    fail(fmt::format("Login failed: the service gave a token with characters other than visible ASCII, "
                     "which cannot be sent safely (HTTP {}).",
                     result.status));
  }
  authorization_ = "Authorization: Token " + token;
}

std::vector<std::string> CvServer::upload_headers(std::string_view idempotency_key) const {
  return {"Accept: application/json", "Content-Type: application/json", authorization_,
          "Idempotency-Key: " + std::string(idempotency_key)};
}

// Returns the first result that next_step calls an answer; other ends throw. With no retry window,
// a service that keeps sending 503 without Retry-After is asked five times, with waits of 1, 2, 4
// and 8 s: the fifth result comes with retries_done at 4, so it is returned for the caller to
// judge.
HttpResult CvServer::send_with_retries(const std::string& operation, const std::string& url,
                                       const std::vector<std::string>& headers, std::string_view body) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point first_failure{};
  for (int retries_done = 0;; ++retries_done) {
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    HttpResult result = transport_.post(url, headers, body);
    if (result.outcome == TransportOutcome::interrupted) throw RunExit(exit_status::interrupted, "Aborted.");
    const Clock::time_point now = Clock::now();
    // The window is measured from the end of the first attempt, so the time that attempt took does
    // not count against it.
    if (retries_done == 0) first_failure = now;
    // Stored before the decision because fail reads both, either in the give_up case below or
    // later, when login rejects the returned answer.
    retries_ = retries_done;
    retrying_for_ = now - first_failure;
    switch (next_step(result, retries_done, now - first_failure, retry_for_)) {
      case NextStep::use_answer:
        return result;
      case NextStep::give_up:
        // fail does not return, so control cannot fall through into the retry case.
        fail(transport_failure(operation, result, secrets_, retries_done));
      case NextStep::retry:
        break;
    }
    const int retry = retries_done + 1;
    const long wait = seconds_before_retry(result, retry);
    ++retries_total_;
    show_retry_notice(retry_notice(operation, result, wait, retry, secrets_, retry_for_));
    pause_for(wait);
  }
}

std::string CvServer::refused_credential_hint() const {
  if (credential_source_.empty()) return {};
  // The kind of credential is read back from the header's prefix, so this text must match the one
  // uat_login writes.
  if (authorization_.starts_with("Authorization: UAT ")) {
    return fmt::format("The token from {} was refused: a new token is needed (ask the service's administrator "
                       "for one, then put it in its place).",
                       credential_source_);
  }
  return fmt::format("The login of the e-mail from {} was refused for uploads: the account needs the right to "
                     "upload, or use a new token instead.",
                     credential_source_);
}

// Retries --quiet held back are told with the failure that ends the run.
void CvServer::fail(const std::string& message) const {
  // retries_ and retrying_for_ describe the last request sent, not the total that retries() gives.
  if (retries_held_back(retries_)) throw RunExit(exit_status::service, with_retries_told(message, retries_, retrying_for_));
  throw RunExit(exit_status::service, message);
}

}  // namespace lodestow
