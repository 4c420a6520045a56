#include "service/server_client.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "service/base_address.h"
#include "service/console_messages.h"
#include "service/interrupt.h"
#include "service/run_exit.h"
#include "service/upload_answer.h"

namespace lodestow {
namespace {

constexpr int max_retries = 4;
constexpr long max_retry_after_seconds = 60;

long backoff_seconds(int retry) { return 1L << (retry - 1); }  // 1, 2, 4, 8

// Waits in small steps so that Ctrl-C is not held up by a long pause.
void pause_for(long seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string describe(const HttpResult& result) {
  if (result.outcome != TransportOutcome::answered) return result.error;
  std::string excerpt = body_excerpt(result.body);
  return excerpt.empty() ? fmt::format("HTTP {}", result.status)
                         : fmt::format("HTTP {}: {}", result.status, excerpt);
}

bool worth_retrying(const HttpResult& result) {
  if (result.outcome == TransportOutcome::not_connected) return true;
  return result.outcome == TransportOutcome::answered && is_retry_status(result.status);
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CvServer::CvServer(std::string_view server) {
  BaseAddress address = make_base_address(server);
  if (address.url.empty()) throw RunExit(exit_status::usage, address.error);
  server_url_ = std::move(address.url);
}

void CvServer::uat_login(const std::string& token) {
  secrets_.push_back(token);
  authorization_ = "Authorization: UAT " + token;
}

void CvServer::login(const std::string& user, const std::string& password) {
  secrets_.push_back(password);
  nlohmann::json request = {{"email", user}, {"password", password}};
  std::vector<std::string> headers = {"Accept: application/json", "Content-Type: application/json"};
  HttpResult result = send_with_retries("Login", server_url_ + "/api/v2/auth/login/", headers, json_text(request));
  auto parsed = nlohmann::json::parse(result.body, nullptr, false);
  bool ok = result.status >= 200 && result.status < 300 && parsed.is_object() &&
            parsed.contains("token") && parsed["token"].is_string() &&
            !parsed["token"].get_ref<const std::string&>().empty();
  if (!ok) {
    std::string why = (result.status == 401 || result.status == 403)
                          ? "the service refused the e-mail or password"
                          : "the service gave no token";
    fail(fmt::format("Login failed: {} ({}).", why, describe(result)));
  }
  const std::string& token = parsed["token"].get_ref<const std::string&>();
  secrets_.push_back(token);
  authorization_ = "Authorization: Token " + token;
}

CvServer::Request CvServer::upload_request(std::string_view path, std::string_view idempotency_key) const {
  return {server_url_ + std::string(path),
          {"Accept: application/json", "Content-Type: application/json", authorization_,
           "Idempotency-Key: " + std::string(idempotency_key)}};
}

// What the transport's result says before the answer itself is judged:
// final (an answer to judge), retry after a wait, failed, or interrupted.
struct CvServer::Attempt {
  Verdict verdict;
  bool answered = false;  // a final answer, for the caller to judge
};

CvServer::Attempt CvServer::judge_attempt(const std::string& operation, const HttpResult& result,
                                          int retries_done) const {
  Attempt attempt;
  Verdict& v = attempt.verdict;
  switch (result.outcome) {
    case TransportOutcome::interrupted:
      v.next = Verdict::Next::interrupted;
      return attempt;
    case TransportOutcome::failed_after_send:
      v.message = redacted(fmt::format("{} failed: {} (not retried: the request may have reached the service).",
                                       operation, result.error));
      return attempt;
    case TransportOutcome::not_connected:
    case TransportOutcome::answered:
      break;
  }
  if (!worth_retrying(result) || retries_done == max_retries) {
    if (result.outcome == TransportOutcome::answered) {
      attempt.answered = true;
    } else {
      v.message = redacted(fmt::format("{} failed after {} retries: {}.", operation, max_retries, result.error));
    }
    return attempt;
  }
  v.next = Verdict::Next::retry;
  v.wait_seconds = backoff_seconds(retries_done + 1);
  if (result.retry_after_seconds) v.wait_seconds = std::min(*result.retry_after_seconds, max_retry_after_seconds);
  v.throttled = result.outcome == TransportOutcome::answered && (result.status == 429 || result.status == 503);
  v.message = redacted(fmt::format("{}: {}; retrying in {} s (retry {} of {}).", operation, describe(result),
                                   v.wait_seconds, retries_done + 1, max_retries));
  return attempt;
}

CvServer::Verdict CvServer::judge_upload(const HttpResult& result, int retries_done) const {
  Attempt attempt = judge_attempt("Upload", result, retries_done);
  if (!attempt.answered) return std::move(attempt.verdict);
  Verdict v;
  JudgedAnswer judged = judge_answer(result.status, result.body);
  switch (judged.verdict) {
    case AnswerVerdict::success:
      v.next = Verdict::Next::taken;
      v.answer = std::move(judged.object);
      return v;
    case AnswerVerdict::not_json:
      v.message = fmt::format(
          "Upload failed: the answer is not a JSON object, so there is no proof the batch was taken ({}).",
          describe(result));
      break;
    case AnswerVerdict::unauthorized:
      v.message = fmt::format("Upload failed: authentication was refused ({}).", describe(result));
      break;
    case AnswerVerdict::retry_later:
      v.message = fmt::format("Upload failed: the service is still unavailable after {} retries ({}).", max_retries,
                              describe(result));
      break;
    case AnswerVerdict::refused:
      v.message = fmt::format("Upload failed: {}.", describe(result));
      break;
  }
  v.message = redacted(std::move(v.message));
  return v;
}

HttpResult CvServer::send_with_retries(const std::string& operation, const std::string& url,
                                       const std::vector<std::string>& headers, std::string_view body) {
  for (int retry = 0;; ++retry) {
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    HttpResult result = transport_.post(url, headers, body);
    Attempt attempt = judge_attempt(operation, result, retry);
    if (attempt.answered) return result;
    switch (attempt.verdict.next) {
      case Verdict::Next::interrupted:
        throw RunExit(exit_status::interrupted, "Aborted.");
      case Verdict::Next::retry:
        print_notice(attempt.verdict.message);
        pause_for(attempt.verdict.wait_seconds);
        break;
      case Verdict::Next::taken:
      case Verdict::Next::failed:
        throw RunExit(exit_status::service, attempt.verdict.message);
    }
  }
}

std::string CvServer::redacted(std::string text) const {
  for (const auto& secret : secrets_) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void CvServer::fail(const std::string& message) const {
  throw RunExit(exit_status::service, redacted(message));
}

}  // namespace lodestow
