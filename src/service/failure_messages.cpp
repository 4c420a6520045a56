#include "service/failure_messages.h"

#include <fmt/core.h>

#include "service/retry_policy.h"

namespace lodestow {

std::string describe_result(const HttpResult& result, const SecretRedactor& secrets) {
  if (result.outcome != TransportOutcome::answered) return result.error;
  std::string excerpt = body_excerpt(secrets.redact(result.body));
  return excerpt.empty() ? fmt::format("HTTP {}", result.status) : fmt::format("HTTP {}: {}", result.status, excerpt);
}

std::string retry_notice(std::string_view operation, const HttpResult& result, long wait_seconds, int retry,
                         const SecretRedactor& secrets) {
  return fmt::format("{}: {}; retrying in {} s (retry {} of {}).", operation, describe_result(result, secrets),
                     wait_seconds, retry, max_retries);
}

std::string transport_failure(std::string_view operation, const HttpResult& result, const SecretRedactor& secrets) {
  switch (result.outcome) {
    case TransportOutcome::not_connected:
      return fmt::format("{} failed after {} retries: {}.", operation, max_retries, result.error);
    case TransportOutcome::certificate_refused:
      return fmt::format(
          "{} failed: the service's certificate was refused ({}); nothing was sent. "
          "If your network signs its own certificates, trust its CA with --cacert FILE.",
          operation, result.error);
    case TransportOutcome::answer_too_large:
      return fmt::format("{} failed: answer too large (HTTP {}, more than {} bytes).", operation, result.status,
                         max_answer_bytes);
    case TransportOutcome::answered:
      return fmt::format("{} failed after {} retries: {}.", operation, max_retries, describe_result(result, secrets));
    case TransportOutcome::failed_after_send:
    case TransportOutcome::interrupted:
      break;
  }
  return fmt::format("{} failed: {} (not retried: the request may have reached the service).", operation,
                     result.error);
}

std::string upload_failure(const HttpResult& result, AnswerVerdict verdict, const SecretRedactor& secrets) {
  const std::string described = describe_result(result, secrets);
  switch (verdict) {
    case AnswerVerdict::not_json:
      return fmt::format(
          "Upload failed: the answer is not a JSON object, so there is no proof the batch was taken ({}).",
          described);
    case AnswerVerdict::unauthorized:
      return fmt::format("Upload failed: authentication was refused ({}).", described);
    case AnswerVerdict::retry_later:
      return fmt::format("Upload failed: the service is still unavailable after {} retries ({}).", max_retries,
                         described);
    case AnswerVerdict::success:
    case AnswerVerdict::refused:
      break;
  }
  return fmt::format("Upload failed: {}.", described);
}

}  // namespace lodestow
