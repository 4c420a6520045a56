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

nlohmann::json CvServer::post(std::string_view path, std::string_view json_body,
                              std::string_view idempotency_key) {
  std::vector<std::string> headers = {"Accept: application/json", "Content-Type: application/json",
                                      authorization_,
                                      "Idempotency-Key: " + std::string(idempotency_key)};
  HttpResult result = send_with_retries("Upload", server_url_ + std::string(path), headers, json_body);
  JudgedAnswer judged = judge_answer(result.status, result.body);
  switch (judged.verdict) {
    case AnswerVerdict::success:
      return std::move(judged.object);
    case AnswerVerdict::not_json:
      fail(fmt::format("Upload failed: the answer is not a JSON object, so there is no proof the batch was taken ({}).",
                       describe(result)));
    case AnswerVerdict::unauthorized:
      fail(fmt::format("Upload failed: authentication was refused ({}).", describe(result)));
    case AnswerVerdict::retry_later:
      fail(fmt::format("Upload failed: the service is still unavailable after {} retries ({}).", max_retries,
                       describe(result)));
    case AnswerVerdict::refused:
      break;
  }
  fail(fmt::format("Upload failed: {}.", describe(result)));
}

HttpResult CvServer::send_with_retries(const std::string& operation, const std::string& url,
                                       const std::vector<std::string>& headers, std::string_view body) {
  for (int retry = 0;; ++retry) {
    if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    HttpResult result = transport_.post(url, headers, body);
    last_http_status_ = result.outcome == TransportOutcome::answered ? std::optional<long>(result.status) : std::nullopt;
    switch (result.outcome) {
      case TransportOutcome::interrupted:
        throw RunExit(exit_status::interrupted, "Aborted.");
      case TransportOutcome::failed_after_send:
        fail(fmt::format("{} failed: {} (not retried: the request may have reached the service).", operation,
                         result.error));
      case TransportOutcome::not_connected:
        if (retry == max_retries) {
          fail(fmt::format("{} failed after {} retries: {}.", operation, max_retries, result.error));
        }
        break;
      case TransportOutcome::answered:
        if (!worth_retrying(result) || retry == max_retries) return result;
        break;
    }
    long wait = backoff_seconds(retry + 1);
    if (result.retry_after_seconds) wait = std::min(*result.retry_after_seconds, max_retry_after_seconds);
    print_notice(redacted(fmt::format("{}: {}; retrying in {} s (retry {} of {}).", operation, describe(result),
                                      wait, retry + 1, max_retries)));
    pause_for(wait);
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
