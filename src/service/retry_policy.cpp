#include "service/retry_policy.h"

#include <algorithm>

#include "service/upload_answer.h"

namespace lodestow {

NextStep next_step(const HttpResult& result, int retries_done) {
  const bool retries_left = retries_done < max_retries;
  switch (result.outcome) {
    case TransportOutcome::answered:
      return is_retry_status(result.status) && retries_left ? NextStep::retry : NextStep::use_answer;
    case TransportOutcome::not_connected:
      return retries_left ? NextStep::retry : NextStep::give_up;
    default:
      return NextStep::give_up;
  }
}

long seconds_before_retry(const HttpResult& result, int retry) {
  if (result.retry_after_seconds) return std::min(*result.retry_after_seconds, max_retry_after_seconds);
  return 1L << (std::clamp(retry, 1, max_retries) - 1);
}

}  // namespace lodestow
