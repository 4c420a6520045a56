#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <stdexcept>
#include <tuple>

#include "service/curl_request.h"
#include "service/failure_messages.h"
#include "service/retry_after.h"
#include "service/retry_policy.h"
#include "service/secret_redaction.h"

namespace lodestow {
namespace {

TEST(RequestRules, FailedTransfersAreClassedByWhetherAnythingCouldHaveBeenSent) {
  struct Case {
    CURLcode code;
    bool request_started;
    TransportOutcome outcome;
  };
  for (const Case& c : std::vector<Case>{
           {CURLE_COULDNT_CONNECT, false, TransportOutcome::not_connected},
           {CURLE_COULDNT_RESOLVE_HOST, false, TransportOutcome::not_connected},
           {CURLE_SSL_CONNECT_ERROR, false, TransportOutcome::not_connected},
           {CURLE_OPERATION_TIMEDOUT, false, TransportOutcome::not_connected},  // connect time-out
           {CURLE_OPERATION_TIMEDOUT, true, TransportOutcome::failed_after_send},
           {CURLE_PEER_FAILED_VERIFICATION, false, TransportOutcome::certificate_refused},
           {CURLE_SSL_CACERT_BADFILE, false, TransportOutcome::certificate_refused},
           {CURLE_GOT_NOTHING, true, TransportOutcome::failed_after_send},
           {CURLE_RECV_ERROR, true, TransportOutcome::failed_after_send},
           {CURLE_ABORTED_BY_CALLBACK, true, TransportOutcome::interrupted},
       }) {
    EXPECT_EQ(classify_failure(c.code, c.request_started), c.outcome) << curl_easy_strerror(c.code);
  }
}

TEST(RequestRules, RetriesOnlyWhatWaitingCanMendAndStopsAfterFour) {
  auto result = [](TransportOutcome outcome, long status = 0, std::optional<long> retry_after = {}) {
    HttpResult r;
    r.outcome = outcome;
    r.status = status;
    r.retry_after_seconds = retry_after;
    return r;
  };
  struct Case {
    HttpResult result;
    int retries_done;
    NextStep step;
  };
  for (const Case& c : std::vector<Case>{
           {result(TransportOutcome::answered, 200), 0, NextStep::use_answer},
           {result(TransportOutcome::answered, 500), 0, NextStep::use_answer},
           {result(TransportOutcome::answered, 503), 3, NextStep::retry},
           {result(TransportOutcome::answered, 429), 4, NextStep::use_answer},
           {result(TransportOutcome::not_connected), 3, NextStep::retry},
           {result(TransportOutcome::not_connected), 4, NextStep::give_up},
           {result(TransportOutcome::certificate_refused), 0, NextStep::give_up},
           {result(TransportOutcome::answer_too_large, 200), 0, NextStep::give_up},
           {result(TransportOutcome::failed_after_send), 0, NextStep::give_up},
       }) {
    EXPECT_EQ(next_step(c.result, c.retries_done), c.step)
        << static_cast<int>(c.result.outcome) << " " << c.result.status << " after " << c.retries_done;
  }
  // A proxy's refusal of the tunnel: its own (407, 403) stays; one that
  // could not reach the service is waited for as a refused connection is.
  for (const auto& [proxy_status, retries_done, step] : std::vector<std::tuple<long, int, NextStep>>{
           {407, 0, NextStep::give_up},
           {403, 0, NextStep::give_up},
           {502, 3, NextStep::retry},
           {503, 4, NextStep::give_up},
       }) {
    HttpResult refused = result(TransportOutcome::proxy_refused);
    refused.proxy_status = proxy_status;
    EXPECT_EQ(next_step(refused, retries_done), step) << proxy_status << " after " << retries_done;
  }
  HttpResult busy = result(TransportOutcome::answered, 503);
  EXPECT_EQ(seconds_before_retry(busy, 1), 1);
  EXPECT_EQ(seconds_before_retry(busy, 4), 8);
  EXPECT_EQ(seconds_before_retry(result(TransportOutcome::answered, 503, 7), 1), 7);
  EXPECT_EQ(seconds_before_retry(result(TransportOutcome::answered, 503, 3600), 1), max_retry_after_seconds);
}

// With a retry window, retries go on past the fourth until the window since
// the first failure has passed, the waits doubling to a minute; a window
// shorter than the default retries takes none of them away.
TEST(RequestRules, ARetryWindowKeepsRetryingUntilItHasPassed) {
  using std::chrono::seconds;
  HttpResult down;
  down.outcome = TransportOutcome::not_connected;
  HttpResult gateway;
  gateway.outcome = TransportOutcome::answered;
  gateway.status = 504;
  struct Case {
    const HttpResult& result;
    int retries_done;
    seconds since_first_failure;
    seconds retry_for;
    NextStep step;
  };
  for (const Case& c : std::vector<Case>{
           {down, 4, seconds(15), seconds(120), NextStep::retry},
           {down, 9, seconds(119), seconds(120), NextStep::retry},
           {down, 9, seconds(120), seconds(120), NextStep::give_up},
           {gateway, 6, seconds(63), seconds(120), NextStep::retry},
           {gateway, 7, seconds(123), seconds(120), NextStep::use_answer},
           {down, 3, seconds(7), seconds(5), NextStep::retry},
           {down, 4, seconds(15), seconds(5), NextStep::give_up},
       }) {
    EXPECT_EQ(next_step(c.result, c.retries_done, c.since_first_failure, c.retry_for), c.step)
        << c.result.status << " after " << c.retries_done << " retries in " << c.since_first_failure.count() << " s";
  }
  std::vector<long> waits;
  for (int retry = 1; retry <= 9; ++retry) waits.push_back(seconds_before_retry(down, retry));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// The header values a service may send, as libcurl hands them over (with
// the blank after the colon and the line end).
TEST(RequestRules, IdempotentReplayedIsReadStrictly) {
  struct Case {
    std::string value;
    bool replayed;
  };
  for (const Case& c : std::vector<Case>{
           {" true\r\n", true},
           {"TRUE", true},
           {" false\r\n", false},
           {" truely\r\n", false},
           {" 7\r\n", false},
           {"", false},
       }) {
    EXPECT_EQ(is_replayed_value(c.value), c.replayed) << c.value;
  }
}

// Both forms of Retry-After, against a fixed now: Wed, 21 Oct 2015 07:28:00 GMT.
TEST(RequestRules, RetryAfterIsSecondsOrAnHttpDate) {
  using namespace std::chrono;
  const system_clock::time_point now = sys_days(2015y / October / 21) + 7h + 28min;
  struct Case {
    std::string value;
    std::optional<long> wait;
  };
  for (const Case& c : std::vector<Case>{
           {" 7\r\n", 7},
           {" 0\r\n", 0},
           {"120", 120},
           {" 99999999999999999999999\r\n", LONG_MAX},  // beyond a long: as long as can be
           {" Wed, 21 Oct 2015 07:28:30 GMT\r\n", 30},    // IMF-fixdate
           {"Thu, 22 Oct 2015 07:28:00 GMT", 86400},
           {"Wednesday, 21-Oct-15 07:29:00 GMT", 60},      // the obsolete RFC 850 form
           {"Wed Oct 21 07:28:45 2015", 45},               // the obsolete asctime form
           {"Wed Oct  1 07:28:00 2015", 0},                // a single-digit day, padded; in the past
           {"Wed, 21 Oct 2015 07:27:59 GMT", 0},           // a date already past waits not at all
           {"Sunday, 06-Nov-94 08:49:37 GMT", 0},          // 1994, not 2094: more than 50 years ahead
           {"Friday, 01-Jan-60 00:00:00 GMT", 1394728320},  // 2060: less than 50 years ahead
           {"wed, 21 oct 2015 07:28:01 gmt", 1},           // any case
           {"Mon, 01 Jan 2300 00:00:00 GMT", 8968379520},  // beyond the clock's nanoseconds: no wrap to 0
           {"Fri, 31 Dec 9999 23:59:59 GMT", 251956888319},
           {"Wed, 21 Oct 2015 07:28:00 +0000", std::nullopt},
           {"Wed, 21 Oct 15 07:28:00 GMT", std::nullopt},
           {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
           {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
           {"Wed, 21 Oct 2015 07:28:00 GMT junk", std::nullopt},
           {"Wednesday, 21 Oct 2015 07:28:00 GMT", std::nullopt},
           {" -1\r\n", std::nullopt},
           {"+5", std::nullopt},
           {"1.5", std::nullopt},
           {"soon", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
  }
  // A date however far ahead holds a retry for the longest wait, never for none.
  HttpResult far_ahead;
  far_ahead.status = 503;
  far_ahead.retry_after_seconds = parse_retry_after("Mon, 01 Jan 2300 00:00:00 GMT", now);
  EXPECT_EQ(seconds_before_retry(far_ahead, 1), 60);
}

// An upload refused because the service wants fewer requests is sent again
// without limit; anything else keeps the count of retries above.
TEST(RequestRules, TheServiceAsksForFewerRequestsWith429503And409Only) {
  for (long status : {409L, 429L, 503L}) {
    HttpResult r;
    r.status = status;
    EXPECT_TRUE(asks_for_fewer_requests(r)) << status;
    r.outcome = TransportOutcome::answer_too_large;
    EXPECT_FALSE(asks_for_fewer_requests(r)) << status << " too large is no answer to judge";
  }
  for (long status : {200L, 400L, 401L, 413L, 422L, 500L, 502L, 504L}) {
    HttpResult r;
    r.status = status;
    EXPECT_FALSE(asks_for_fewer_requests(r)) << status;
  }
}

TEST(RequestRules, OnlyTheServicesAnswerIsRedactedAndBeforeItIsCut) {
  struct Case {
    std::string secret;
    HttpResult result;
    std::string expected;
  };
  auto answered = [](std::string body) {
    HttpResult r;
    r.status = 400;
    r.body = std::move(body);
    return r;
  };
  HttpResult refused;
  refused.outcome = TransportOutcome::not_connected;
  refused.error = "Failed to connect to 127.0.0.1 port 9: Connection refused";
  const std::string long_secret = "Secret-Password-0123456789";
  for (const Case& c : std::vector<Case>{
           // The transport's own words are never touched, even when they contain the secret.
           {"on", refused, "Failed to connect to 127.0.0.1 port 9: Connection refused"},
           {"on", answered("{\"detail\":\"bad password: on\"}"), "HTTP 400: {\"detail\":\"bad password: ***\"}"},
           // Echoed inside a JSON string: escaped.
           {"pa\"ss\\word", answered(R"({"password":"pa\"ss\\word"})"), R"(HTTP 400: {"password":"***"})"},
           {"p\xc3\xa4ss", answered(R"({"password":"p\u00e4ss"})"), R"(HTTP 400: {"password":"***"})"},
           // Any escaping JSON allows: "\/", upper-case hex, surrogate pairs, every character escaped.
           {"pa/ss\xc3\xa9w0rd", answered(R"({"detail":"wrong: pa\/ss\u00E9w0rd"})"), R"(HTTP 400: {"detail":"wrong: ***"})"},
           {"k\xf0\x9f\x98\x80y-secret", answered(R"({"echo":"k\uD83D\uDE00y-secret","n":1})"),
            R"(HTTP 400: {"echo":"***","n":1})"},
           {"pass", answered(R"({"echo":"\u0070\u0061\u0073\u0073 was refused"})"), R"(HTTP 400: {"echo":"*** was refused"})"},
           // Strings without a secret keep their bytes, escapes and all.
           {"pa/ss", answered(R"({"a": "x\/y\u00E9", "b": ["pa\/ss"]})"), R"(HTTP 400: {"a": "x\/y\u00E9", "b": ["***"]})"},
           // Hidden before the cut, however long its escaped form.
           {"secret", answered("{\"x\":\"" + std::string(180, 'x') + R"( \u0073\u0065\u0063\u0072\u0065\u0074"})"),
            "HTTP 400: {\"x\":\"" + std::string(180, 'x') + " ***\"}"},
           // A cut at 200 characters that would fall inside the secret shows none of it.
           {long_secret, answered(std::string(195, 'x') + long_secret), "HTTP 400: " + std::string(195, 'x') + "***"},
       }) {
    SecretRedactor secrets;
    secrets.add(c.secret);
    EXPECT_EQ(describe_result(c.result, secrets), c.expected) << c.secret;
  }
}

// Only a failure on a reused connection (or after libcurl's own resends of
// one) with no byte of an answer is a connection the server closed while
// idle; the caller checks that no answer came.
TEST(RequestRules, AConnectionClosedWhileIdleIsOnlyAReusedOneThatDiedBeforeAnswering) {
  EXPECT_TRUE(closed_while_idle(CURLE_SEND_ERROR, true, "Send failure: Broken pipe"));
  EXPECT_TRUE(closed_while_idle(CURLE_RECV_ERROR, true, "Recv failure: Connection reset by peer"));
  EXPECT_TRUE(closed_while_idle(CURLE_GOT_NOTHING, true, "Empty reply from server"));
  EXPECT_TRUE(closed_while_idle(CURLE_SEND_ERROR, false, "Connection died, tried 5 times before giving up"));
  EXPECT_FALSE(closed_while_idle(CURLE_GOT_NOTHING, false, "Empty reply from server"));
  EXPECT_FALSE(closed_while_idle(CURLE_OPERATION_TIMEDOUT, true, "Operation timed out"));
  EXPECT_FALSE(closed_while_idle(CURLE_COULDNT_CONNECT, true, "Connection refused"));
}

TEST(RequestRules, AHeaderHoldingALineBreakIsNeverConfigured) {
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  for (const std::string& header : std::vector<std::string>{"Authorization: Token abc\r\nX-Injected: evil", "Authorization: Token abc\n",
                                   std::string("Authorization: Token a\0b", 24)}) {
    TransferState state;
    EXPECT_THROW(configure_request(handle, HttpRequest{"http://127.0.0.1:9/", {header}, "{}"}, {}, state),
                 std::invalid_argument);
    EXPECT_EQ(state.headers, nullptr);
  }
  TransferState state;
  EXPECT_NO_THROW(configure_request(handle, HttpRequest{"http://127.0.0.1:9/", {"Accept: a\tb"}, "{}"}, {}, state));
  curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace lodestow
