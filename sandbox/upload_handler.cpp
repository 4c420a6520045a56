/*
 * Takes one upload through a row of gates, each of which writes its own answer, logs it and
 * returns. The limits, the worker queue, the key hold, the configured delay, authentication and
 * parsing come first and run without the state's lock, so a slow upload does not hold up others.
 * The lock is then taken for good: fault choice, body checks, the search for an earlier answer and
 * the apply form one critical section, so the batch number read at its start is the one the ledger
 * assigns. A parse error is carried along as a value and answered only after faults had their
 * turn.
 */
#include "upload_handler.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "body_fingerprint.h"
#include "content_rules.h"
#include "connection_drop.h"
#include "json_answer.h"
#include "request_log.h"

namespace sandbox {
namespace {

using nlohmann::ordered_json;

// Built only by read_body, after its checks: items is an array, possibly empty, that holds nothing
// but objects.
struct UploadBody {
    std::string data_key;
    ordered_json items;  // ordered, so the record keeps each item's member order
};

bool is_authorised(const httplib::Request& req, const SandboxOptions& options) {
    // A missing header reads as an empty string, which matches neither form because both begin
    // with a scheme word.
    const std::string header = req.get_header_value("Authorization");
    return header == "Token " + options.login_token || header == "UAT " + options.uat_token;
}

// Returns the body, or the detail to answer 400 with.
std::variant<UploadBody, std::string> read_body(const std::string& text) {
    // With exceptions off, broken JSON gives a discarded value; is_object() is false for it, so it
    // shares the answer for non-objects.
    auto body = ordered_json::parse(text, nullptr, false);
    if (!body.is_object()) return std::string("The body must be a JSON object");
    // contains() goes first because operator[] on a non-const object would insert a null member
    // under a missing name.
    if (!body.contains("data_key") || !body["data_key"].is_string()) {
        return std::string("data_key must be a string");
    }
    if (!body.contains("items") || !body["items"].is_array()) {
        return std::string("items must be an array");
    }
    for (const auto& item : body["items"]) {
        if (!item.is_object()) return std::string("Every item must be a JSON object");
    }
    // The items are moved out rather than copied, which is fine as body is local and not read
    // again.
    return UploadBody{body["data_key"].get<std::string>(), std::move(body["items"])};
}

// The data-key values of the items, for faults aimed at a key value.
std::vector<std::string> item_keys_of(const std::variant<UploadBody, std::string>& parsed) {
    std::vector<std::string> keys;
    const auto* body = std::get_if<UploadBody>(&parsed);
    // A body that failed to parse gives no keys, yet the caller can still match faults by batch
    // number.
    if (body == nullptr) return keys;
    for (const auto& item : body->items) {
        const auto value = item.find(body->data_key);
        // With data_key "sku", the items {"sku":"A"}, {"sku":5} and {"x":1} give just "A".
        if (value != item.end() && value->is_string()) keys.push_back(value->get<std::string>());
    }
    return keys;
}

std::string applied_answer(const UploadBody& body, const SandboxOptions& options) {
    if (options.omit_count) return nlohmann::json{{"status", "ok"}}.dump();
    // The count is of items sent: three items give {"codes_affected":3} for extended_id and
    // {"total_updates":3} for other keys.
    const char* counted = body.data_key == "extended_id" ? "codes_affected" : "total_updates";
    return nlohmann::json{{counted, body.items.size()}}.dump();
}

// "Wed, 21 Oct 2015 07:28:00 GMT" for the whole second seconds_ahead after
// the next one, so that the wait it asks for is at least seconds_ahead.
std::string http_date_ahead(int seconds_ahead) {
    const auto now = std::chrono::system_clock::now();
    // Rounding up keeps the wait long enough: at 07:27:57.3 with 2 ahead this gives 07:28:00, a
    // wait of 2.7 s, where rounding down would give only 1.7 s.
    const std::time_t at = std::chrono::system_clock::to_time_t(
        std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::seconds(seconds_ahead));
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[64];
    // %a and %b follow the C locale of the process; HTTP dates need the English names of the "C"
    // locale.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Returns the note for the request log.
std::string inject(const FaultRule& rule, const httplib::Request& req, httplib::Response& res) {
    // The caller holds the state's lock here, so no case may sleep or take that lock.
    switch (rule.kind) {
        case FaultKind::status:
            answer_detail(res, rule.arg, fmt::format("Injected failure {}", rule.arg));
            return "fault status";
        case FaultKind::html:
            // A 200 that is not JSON catches a client that judges success by the status alone.
            res.status = 200;
            res.set_content("<html><body>Gateway maintenance</body></html>", "text/html");
            return "fault html";
        case FaultKind::busy:
        case FaultKind::throttle:
            answer_detail(res, rule.kind == FaultKind::busy ? 503 : 429, "busy");
            res.set_header("Retry-After", "0");
            return rule.kind == FaultKind::busy ? "fault busy" : "fault throttle";
        case FaultKind::busy_until:
            answer_detail(res, 503, "busy");
            res.set_header("Retry-After", http_date_ahead(rule.arg));
            return "fault busy-until";
        case FaultKind::drop:
            // After a successful drop res is left alone, since nobody is there to read an answer.
            if (drop_connection(req)) return "fault drop, connection closed";
            answer_detail(res, 500, "The sandbox could not drop the connection");
            return "fault drop failed";
        case FaultKind::huge:
        case FaultKind::huge_stream: {
            // A success in every other way, so only its size can fail it.
            auto body = std::make_shared<std::string>(
                nlohmann::json{{"codes_affected", 0}, {"padding", std::string(std::size_t{2} << 20, 'x')}}
                    .dump());
            res.status = 200;
            // Same body both ways; set_content announces its length up front.
            if (rule.kind == FaultKind::huge) {
                res.set_content(*body, "application/json");
                return "fault huge";
            }
            // Chunked: the client learns the size only by reading.
            res.set_chunked_content_provider(
                "application/json", [body](std::size_t offset, httplib::DataSink& sink) {
                    // The body is 2,097,185 bytes, so 32 full pieces of 65,536 go out and then a
                    // last one of 33. The provider runs after this function has returned, hence
                    // the shared ownership of body.
                    const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - offset);
                    if (piece > 0) sink.write(body->data() + offset, piece);
                    // Without done() the chunked answer would have no end and the provider would
                    // be called again.
                    if (offset + piece == body->size()) sink.done();
                    return true;
                });
            return "fault huge-stream";
        }
        // handle_upload deals with these itself: a delay is slept before the lock is taken, and a
        // lost answer needs its batch applied first.
        case FaultKind::delay:
        case FaultKind::lost:
            break;
    }
    return "fault";
}

}  // namespace

void handle_upload(SandboxState& state, const httplib::Request& req, httplib::Response& res) {
    const SandboxOptions& options = state.options;
    ++state.uploads_received;
    try {
        // Noted ahead of the limits, so an upload refused further down is noted too. The lock
        // covers this block only.
        if (!options.memory_path.empty()) {
            std::lock_guard guard(state.lock);
            state.ledger.note_received(req.get_header_value("Idempotency-Key"));
        }
    } catch (const std::runtime_error& e) {
        answer_detail(res, 500, "The sandbox could not write its memory file");
        log_request(req, res.status, e.what());
        return;
    }
    // Kept in a named local so that it lives through the queueing and the sleeps below.
    const auto place = state.in_flight.enter();
    if (!place) {
        // A concurrency limiter cannot tell when a place will be free.
        ++state.refused_in_flight;
        answer_detail(res, 429, "Too many uploads at once");
        log_request(req, res.status, "over --max-in-flight");
        return;
    }
    // A value means refusal and carries the wait to announce; no value lets the upload pass.
    if (const auto wait = state.rate.take()) {
        ++state.refused_rate;
        answer_detail(res, 429, "Too many uploads per second");
        if (options.rate_retry_after) res.set_header("Retry-After", std::to_string(*wait));
        log_request(req, res.status, "over --max-rate");
        return;
    }
    // Past a front server's limits, the upload queues for the service's workers.
    state.workers.work();
    // An empty key switches off the hold, the fingerprint and the search for an earlier answer, so
    // each such repeat is applied as a new batch.
    const std::string key =
        options.honour_idempotency ? req.get_header_value("Idempotency-Key") : std::string();
    // Only an authorised request learns that a key is being worked on.
    const bool holds_key = !key.empty() && is_authorised(req, options);
    // Taken before the sleeps, so a second request with the same key gets its 409 during them. An
    // upload without a key has an empty hold, which is why the test below also asks holds_key.
    auto key_hold = holds_key ? state.keys_in_progress.hold(key) : KeysInProgress::Hold();
    if (holds_key && !key_hold) {
        ++state.refused_in_progress;
        answer_detail(res, 409, "A request with this Idempotency-Key is still being processed");
        log_request(req, res.status, "same key still in progress");
        return;
    }
    if (options.upload_delay.count() > 0) std::this_thread::sleep_for(options.upload_delay);

    if (!is_authorised(req, options)) {
        answer_detail(res, 401, "Authentication credentials were not provided or are invalid");
        log_request(req, res.status);
        return;
    }

    // Parsed before locking, so a large body does not stall other uploads.
    auto parsed = read_body(req.body);
    const std::vector<std::string> item_keys = item_keys_of(parsed);

    // Sleep outside the lock so other uploads and /sandbox/stats go on meanwhile.
    std::chrono::milliseconds fault_delay{0};
    {
        std::lock_guard guard(state.lock);
        // This batch number is only a forecast. Two uploads may both see 5 here; once one is
        // applied, the other reads 6 after its sleep.
        fault_delay = state.faults.delay_for({state.ledger.next_batch(), item_keys});
    }
    if (fault_delay.count() > 0) std::this_thread::sleep_for(fault_delay);

    std::lock_guard guard(state.lock);
    // Read again, now with the lock held until the function returns, so no other upload can take
    // this number.
    const std::uint64_t batch = state.ledger.next_batch();
    if (const auto rule = state.faults.answer_for({batch, item_keys})) {
        // Nothing is applied: a request sent again at once (libcurl sends a
        // request again by itself when a kept-alive connection is dropped)
        // finds the key free.
        key_hold.release();
        const std::string note = inject(*rule, req, res);
        log_request(req, res.status, fmt::format("batch {}, {}", batch, note));
        return;
    }

    if (const auto* detail = std::get_if<std::string>(&parsed)) {
        answer_detail(res, 400, *detail);
        log_request(req, res.status, fmt::format("batch {}, malformed", batch));
        return;
    }
    // Cannot throw, as the string alternative has returned above.
    const auto& body = std::get<UploadBody>(parsed);
    if (const auto detail = too_large_detail(options.content, req.body.size())) {
        answer_detail(res, 413, *detail);
        log_request(req, res.status, fmt::format("batch {}, too large", batch));
        return;
    }
    // One refused item refuses the whole upload, and the batch number stays free for the next one.
    if (const auto detail = refused_item_detail(options.content, body.items)) {
        answer_detail(res, 400, *detail);
        log_request(req, res.status, fmt::format("batch {}, refused", batch));
        return;
    }

    try {
        const std::string fingerprint = key.empty() ? std::string() : body_fingerprint(req.body);
        if (!key.empty()) {
            if (const auto earlier = state.ledger.earlier_answer(key)) {
                if (earlier->request_fingerprint != fingerprint) {
                    answer_detail(res, 422, "This Idempotency-Key was used before with another request body");
                    log_request(req, res.status, fmt::format("batch {}, key reused with another body", batch));
                    return;
                }
                // Recorded before the answer is set, so a failed write ends in the 500 below
                // instead of a replay.
                state.ledger.note_repeat(key, *earlier);
                res.status = 200;
                res.set_header("Idempotent-Replayed", "true");
                // The stored text is sent, not a new count, and the log line names the batch that
                // was first applied.
                res.set_content(earlier->body, "application/json");
                log_request(req, res.status,
                            fmt::format("batch {}, repeat dropped", earlier->batch));
                return;
            }
        }
        // Built before the apply because the ledger stores it beside the key for later repeats.
        const std::string answer = applied_answer(body, options);
        state.ledger.apply(key, fingerprint, body.data_key, body.items, answer);
        res.status = 200;
        res.set_content(answer, "application/json");
        // Applied, and the answer lost on the way back: what the client
        // gets is a gateway's failure.
        const bool lost = state.faults.lose_answer({batch, item_keys});
        // Only this response is overwritten. The ledger keeps the success, so a retry with the
        // same key and body is replayed as a 200.
        if (lost) answer_detail(res, 500, "The answer was lost on its way back");
        log_request(req, res.status,
                    fmt::format("batch {}, applied {} item{}{}", batch, body.items.size(),
                                body.items.size() == 1 ? "" : "s", lost ? ", answer lost" : ""));
    } catch (const std::runtime_error& e) {
        answer_detail(res, 500, "The sandbox could not write its record file");
        log_request(req, res.status, fmt::format("batch {}, {}", batch, e.what()));
    }
}

}  // namespace sandbox
