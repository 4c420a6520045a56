#pragma once
// When a request is tried again, and after how long. Pure decisions on one
// result: the caller does the waiting, so a blocking client and a loop with
// several transfers in flight share the same rules.
//
// A request is retried max_retries times (1, 2, 4 and 8 s apart: 15 s). A
// nightly job that must ride out a restart of the service gives a retry
// window (--retry-for): retries then go on, the waits doubling up to
// max_retry_wait_seconds, until that long has passed since the request's
// first failure. A window shorter than 15 s never gives fewer retries than
// without one.
#include <chrono>

#include "service/curl_request.h"

namespace lodestow {

inline constexpr int max_retries = 4;
inline constexpr long max_retry_after_seconds = 60;
inline constexpr long max_retry_wait_seconds = 60;

enum class NextStep {
  use_answer,  // an answer to judge (success or not)
  retry,       // nothing was sent, or the service asked to be tried later
  give_up,     // a transport failure that waiting will not mend, or the retries are spent
};

// 429, 503, and 409 to an upload (the same Idempotency-Key is still being
// processed): the service asks for fewer requests. Such a request is sent
// again after a wait, without limit of count; the caller decides the wait.
bool asks_for_fewer_requests(const HttpResult& result);

// retries_done: how many retries of this request came before result;
// since_first_failure: how long ago its first failure came (zero for the
// first); retry_for: the retry window, zero for none.
NextStep next_step(const HttpResult& result, int retries_done,
                   std::chrono::steady_clock::duration since_first_failure = {},
                   std::chrono::seconds retry_for = {});

// The wait before retry number retry (1 for the first): 1, 2, 4, 8, 16, 32,
// 60, 60 ... s, or the answer's Retry-After, at most max_retry_after_seconds.
long seconds_before_retry(const HttpResult& result, int retry);

}  // namespace lodestow
