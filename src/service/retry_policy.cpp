#include "service/retry_policy.h"

#include <algorithm>

#include "service/upload_answer.h"

namespace lodestow {

NextStep next_step(const HttpResult& result, int retries_done, std::chrono::steady_clock::duration since_first_failure,
                   std::chrono::seconds retry_for) {
  const bool retries_left = retries_done < max_retries || since_first_failure < retry_for;
  switch (result.outcome) {
    case TransportOutcome::answered:
      return is_retry_status(result.status) && retries_left ? NextStep::retry : NextStep::use_answer;
    case TransportOutcome::not_connected:
      return retries_left ? NextStep::retry : NextStep::give_up;
    // A proxy that could not reach the service (502, 504) or is busy (429,
    // 503) is waited for as a refused connection is; a refusal of its own
    // (407, 403) stays.
    case TransportOutcome::proxy_refused:
      return is_retry_status(result.proxy_status) && retries_left ? NextStep::retry : NextStep::give_up;
    default:
      return NextStep::give_up;
  }
}

bool asks_for_fewer_requests(const HttpResult& result) {
  return result.outcome == TransportOutcome::answered &&
         (result.status == 429 || result.status == 503 || result.status == 409);
}

long seconds_before_retry(const HttpResult& result, int retry) {
  if (result.retry_after_seconds) return std::min(*result.retry_after_seconds, max_retry_after_seconds);
  return std::min(1L << (std::clamp(retry, 1, 7) - 1), max_retry_wait_seconds);
}

}  // namespace lodestow
