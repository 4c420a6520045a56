#pragma once
// The one-line texts of failed and retried requests, shared by every path
// that sends requests. The service's answer is redacted before it is cut to
// an excerpt; the transport's own error texts are shown as they are.
#include <chrono>
#include <string>
#include <string_view>

#include "service/curl_request.h"
#include "service/secret_redaction.h"
#include "service/upload_answer.h"

namespace lodestow {

// The retries a failure names when the caller does not say (the default
// count, without a retry window).
inline constexpr int max_retries_shown = 4;

// "HTTP 503: <excerpt>", or the transport's words when nothing was answered.
// An HTML page is shown by its title ("HTTP 502: 502 Bad Gateway"), a
// redirect by where it points ("HTTP 301, a redirect to https://...").
std::string describe_result(const HttpResult& result, const SecretRedactor& secrets);

// "Upload of batch 3 (rows 2001-3000): HTTP 502: 502 Bad Gateway; retrying
// in 2 s (retry 2 of 4)."; with a retry window (retry_for): "... (retry 6,
// for up to 30 minutes)."
std::string retry_notice(std::string_view operation, const HttpResult& result, long wait_seconds, int retry,
                         const SecretRedactor& secrets, std::chrono::seconds retry_for = {});

// A request that ended without an answer to judge (NextStep::give_up),
// after retries retries. A service that cannot be reached is said to have
// lost nothing: the operator reading it at night wants to know whether to act.
std::string transport_failure(std::string_view operation, const HttpResult& result, const SecretRedactor& secrets,
                              int retries = max_retries_shown);

// An upload answer that is not a success, after retries retries.
std::string upload_failure(const HttpResult& result, AnswerVerdict verdict, const SecretRedactor& secrets,
                           int retries = max_retries_shown);

// "30 minutes", "90 seconds", "2 hours": a duration as an operator gave it.
std::string duration_words(std::chrono::seconds duration);

}  // namespace lodestow
