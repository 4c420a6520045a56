#include "service/failure_messages.h"

#include <fmt/core.h>

#include "base/ascii_case.h"
#include "service/base_address.h"
#include "service/html_page.h"
#include "service/retry_policy.h"

namespace lodestow {
namespace {

// Every failure without an answer names the address it tried: the
// transport's own words often name only a host, or nothing at all.
std::string address_tried(const HttpResult& result) {
  if (result.url.empty()) return {};
  std::string tried = "; tried " + without_password(result.url);
  if (!result.proxy.empty()) tried += " through the proxy " + without_password(result.proxy);
  return tried;
}

// The proxy's refusal of the tunnel; its password is never shown.
std::string tunnel_refused(const HttpResult& result) {
  const char* why = result.proxy_status == 407 ? ": the proxy's own credentials are missing or wrong" : "";
  return fmt::format("the proxy {} refused the tunnel (HTTP {}{})", without_password(result.proxy),
                     result.proxy_status, why);
}

std::string nothing_sent(const HttpResult& result) {
  return result.url.empty() ? "nothing was sent" : "nothing was sent to " + without_password(result.url);
}

std::string certificate_refused(std::string_view operation, const HttpResult& result) {
  switch (result.certificate_fault) {
    case CertificateFault::other_name:
      return fmt::format("{} failed: the service's certificate was refused: the certificate is for another name "
                         "than {}; {}.",
                         operation, host_of_url(result.url), nothing_sent(result));
    case CertificateFault::untrusted_issuer:
      // The bundle the run was told to trust is the one that failed: naming
      // --cacert as the cure would send the operator round in a circle.
      if (!result.ca_file.empty()) {
        return fmt::format("{} failed: the service's certificate was refused ({}); {}. The CA certificates in {} "
                           "(given by {}) do not vouch for it: give the file of the CA that signed it.",
                           operation, result.error, nothing_sent(result), result.ca_file, result.ca_source);
      }
      return fmt::format(
          "{} failed: the service's certificate was refused ({}); {}. "
          "If your network signs its own certificates, trust its CA with --cacert FILE.",
          operation, result.error, nothing_sent(result));
    case CertificateFault::none:
    case CertificateFault::other:
      break;
  }
  return fmt::format("{} failed: the service's certificate was refused ({}); {}.", operation, result.error,
                     nothing_sent(result));
}

// TLS to a plain-HTTP port, or plain HTTP to a TLS port: retrying cannot
// mend it, the address must change.
std::string wrong_protocol(std::string_view operation, const HttpResult& result) {
  const std::string service = host_and_port_of_url(result.url);
  if (starts_with_ignoring_case(result.url, "http://")) {
    return fmt::format("{} failed: the service at {} speaks TLS there, not plain HTTP; give --server https://{}.",
                       operation, service, service);
  }
  return fmt::format("{} failed: the service at {} does not speak TLS there; {}.", operation, service,
                     nothing_sent(result));
}

}  // namespace

std::string describe_result(const HttpResult& result, const SecretRedactor& secrets) {
  if (result.outcome == TransportOutcome::proxy_refused) return tunnel_refused(result);
  if (result.outcome != TransportOutcome::answered) return result.error;
  const std::string body = secrets.redact(result.body);
  // Hidden again in the page's words: an entity or a tag taken out could
  // join the parts of a secret that the markup had split.
  const std::optional<std::string> page = html_page_words(body);
  std::string excerpt = body_excerpt(page ? secrets.redact(*page) : body);
  // A 404 says the address is wrong: show which one.
  std::string status = result.status == 404 && !result.url.empty()
                           ? fmt::format("HTTP 404 at {}", without_password(result.url))
                           : fmt::format("HTTP {}", result.status);
  // A redirect says where the service is now: the operator gives that address.
  if (result.status >= 300 && result.status < 400 && !result.location.empty()) {
    status += fmt::format(", a redirect to {}", body_excerpt(without_password(secrets.redact(result.location))));
    return status;
  }
  return excerpt.empty() ? status : fmt::format("{}: {}", status, excerpt);
}

std::string retry_notice(std::string_view operation, const HttpResult& result, long wait_seconds, int retry,
                         const SecretRedactor& secrets, std::chrono::seconds retry_for) {
  const std::string count = retry_for.count() > 0
                                ? fmt::format("retry {}, for up to {}", retry, duration_words(retry_for))
                                : fmt::format("retry {} of {}", retry, max_retries);
  return fmt::format("{}: {}; retrying in {} s ({}).", operation, describe_result(result, secrets), wait_seconds,
                     count);
}

std::string duration_words(std::chrono::seconds duration) {
  const long seconds = static_cast<long>(duration.count());
  auto unit = [](long n, std::string_view name) { return fmt::format("{} {}{}", n, name, n == 1 ? "" : "s"); };
  if (seconds >= 3600 && seconds % 3600 == 0) return unit(seconds / 3600, "hour");
  if (seconds >= 60 && seconds % 60 == 0) return unit(seconds / 60, "minute");
  return unit(seconds, "second");
}

std::string transport_failure(std::string_view operation, const HttpResult& result, const SecretRedactor& secrets,
                              int retries) {
  const std::string after = fmt::format("after {} {}", retries, retries == 1 ? "retry" : "retries");
  switch (result.outcome) {
    case TransportOutcome::not_connected:
      // Nothing reached the service: the log holds every batch it took, and
      // the operator need not act but wait for the next run.
      return fmt::format("{} failed {}: the service could not be reached; nothing was lost, and the next run "
                         "resumes from the progress log ({}{}).",
                         operation, after, result.error, address_tried(result));
    case TransportOutcome::certificate_refused:
      return certificate_refused(operation, result);
    case TransportOutcome::wrong_protocol:
      return wrong_protocol(operation, result);
    case TransportOutcome::answer_too_large:
      return fmt::format("{} failed: answer too large (HTTP {}, more than {} bytes){}.", operation, result.status,
                         max_answer_bytes, address_tried(result));
    case TransportOutcome::proxy_refused:
      return fmt::format("{} failed{}: {}; {}.", operation, is_retry_status(result.proxy_status) ? " " + after : "",
                         tunnel_refused(result), nothing_sent(result));
    case TransportOutcome::answered:
      return fmt::format("{} failed {}: {}.", operation, after, describe_result(result, secrets));
    case TransportOutcome::failed_after_send:
    case TransportOutcome::closed_while_idle:
    case TransportOutcome::interrupted:
      break;
  }
  return fmt::format("{} failed: {}{} (not retried: the request may have reached the service).", operation,
                     result.error, address_tried(result));
}

std::string upload_failure(const HttpResult& result, AnswerVerdict verdict, const SecretRedactor& secrets,
                           int retries) {
  const std::string described = describe_result(result, secrets);
  switch (verdict) {
    case AnswerVerdict::not_json:
      return fmt::format(
          "Upload failed: the answer is not a JSON object, so there is no proof the batch was taken ({}).",
          described);
    case AnswerVerdict::unauthorized:
      return fmt::format("Upload failed: authentication was refused ({}).", described);
    case AnswerVerdict::retry_later:
      // A gateway that stopped waiting had passed the batch on: the service
      // may have applied it. Sent again with its key, it is not applied twice.
      if (result.status == 504) {
        return fmt::format(
            "Upload failed: a gateway stopped waiting for the service after {} {} ({}); the service may "
            "have applied the batch: the next run sends it again with its Idempotency-Key.",
            retries, retries == 1 ? "retry" : "retries", described);
      }
      return fmt::format("Upload failed: the service is still unavailable after {} {} ({}).", retries,
                         retries == 1 ? "retry" : "retries", described);
    case AnswerVerdict::success:
    case AnswerVerdict::refused:
      break;
  }
  if (result.status >= 300 && result.status < 400 && !result.location.empty()) {
    return fmt::format("Upload failed: {}; give --server the address the service has moved to.", described);
  }
  return fmt::format("Upload failed: {}.", described);
}

}  // namespace lodestow
