#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// lost: the upload is applied as ever and its answer replaced by a 500, as
// when a gateway loses the answer: the client cannot tell it was applied.
// Once per rule, and only for an upload applied (a repeat answered from the
// store is not lost).
enum class FaultKind { status, html, busy, throttle, busy_until, drop, delay, huge, huge_stream, lost };

// One injected misbehaviour, tied to a batch number (1 + batches applied so
// far), so a test can say "the third batch fails" without counting requests.
// With several uploads in flight that number belongs to whichever upload is
// handled first, so a rule can name a key value instead: it then hits the
// upload that holds that key, whenever it arrives.
struct FaultRule {
    std::uint64_t batch = 0;
    std::string item_key;  // when not empty, used in place of batch
    FaultKind kind = FaultKind::status;
    // HTTP status for `status`, attempt count for `busy`/`throttle`,
    // milliseconds for `delay`, seconds ahead for `busy_until` (its one
    // answer's Retry-After is that moment as an HTTP date); unused otherwise.
    int arg = 0;
};

// The upload a rule is matched against.
struct UploadAttempt {
    std::uint64_t batch = 0;
    const std::vector<std::string>& item_keys;  // the data-key values of its items
};

// Parses "<batch>:<kind>" or "<batch>:<kind>:<arg>"; "key=<value>" may stand
// for "<batch>". Throws
// std::invalid_argument with a one-line reason.
FaultRule parse_fault_rule(std::string_view text);

// Not thread-safe: the upload handler consults it under its own lock.
class FaultPlan {
public:
    explicit FaultPlan(std::vector<FaultRule> rules);

    // Total pause the delay rules ask for at this batch (every attempt).
    std::chrono::milliseconds delay_for(const UploadAttempt& upload) const;

    // Counts one attempt at `batch` and returns the rule that answers it, if
    // any. Rules for the same batch are taken in the order given; a counted
    // rule (busy, throttle) stands aside once its attempts are spent, so
    // "3:busy:2 3:throttle:1" answers 503, 503, 429 and then lets batch 3 in.
    std::optional<FaultRule> answer_for(const UploadAttempt& upload);

    // After the upload was applied: whether a lost rule drops its answer.
    bool lose_answer(const UploadAttempt& upload);

private:
    std::vector<FaultRule> rules_;
    std::vector<int> attempts_used_;
};

}  // namespace sandbox
