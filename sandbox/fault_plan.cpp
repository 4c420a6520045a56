/*
 * Parses fault rules from text and decides which of them applies to an upload. A plan keeps its
 * rules in the order given, with a count of used attempts beside each. Delays are summed without
 * using anything up, answer_for picks the first rule that still has something to say, and
 * lose_answer handles the lost rules that answer_for passes over. The two that count change the
 * plan, so asking twice about one upload spends two attempts.
 */
#include "fault_plan.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

namespace sandbox {
namespace {

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // Both tests are needed: from_chars stops quietly at the first character it cannot use, so
    // "3x" would otherwise be read as 3.
    return ec == std::errc{} && ptr == end;
}

[[noreturn]] void reject(std::string_view text, const std::string& why) {
    throw std::invalid_argument("bad --fault \"" + std::string(text) + "\": " + why);
}

bool is_counted(FaultKind kind) {
    return kind == FaultKind::busy || kind == FaultKind::throttle || kind == FaultKind::busy_until ||
           kind == FaultKind::lost;
}

int attempts_of(const FaultRule& rule) {
    // For busy_until, arg holds seconds rather than a number of attempts, so its single answer is
    // fixed here.
    return rule.kind == FaultKind::busy_until || rule.kind == FaultKind::lost ? 1 : rule.arg;
}

bool hits(const FaultRule& rule, const UploadAttempt& upload) {
    // A key takes precedence over the batch number, which stays 0 in a rule parsed with key=.
    if (rule.item_key.empty()) return rule.batch == upload.batch;
    return std::find(upload.item_keys.begin(), upload.item_keys.end(), rule.item_key) !=
           upload.item_keys.end();
}

}  // namespace

FaultRule parse_fault_rule(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) reject(text, "expected <batch>:<kind>[:<arg>]");
    // For "3:status:500" the colons are at 1 and 8, giving batch "3", kind "status" (6 characters
    // from 2) and arg "500". The first colon always ends the batch part, so a key value holding a
    // colon cannot be written.
    const auto second = text.find(':', first + 1);
    const std::string_view batch = text.substr(0, first);
    const std::string_view kind = second == std::string_view::npos
                                      ? text.substr(first + 1)
                                      : text.substr(first + 1, second - first - 1);
    const bool has_arg = second != std::string_view::npos;
    const std::string_view arg = has_arg ? text.substr(second + 1) : std::string_view{};

    FaultRule rule;
    constexpr std::string_view key_prefix = "key=";
    if (batch.starts_with(key_prefix)) {
        rule.item_key = std::string(batch.substr(key_prefix.size()));
        if (rule.item_key.empty()) reject(text, "key= needs a key value, as in key=K0000001000:drop");
    } else if (!parse_number(batch, rule.batch) || rule.batch == 0) {
        reject(text, "the batch number must be a whole number from 1");
    }

    if (kind == "html" || kind == "drop" || kind == "huge" || kind == "huge-stream" || kind == "lost") {
        // A trailing colon counts as an argument even when nothing follows it, so "3:drop:" is
        // refused too.
        if (has_arg) reject(text, std::string(kind) + " takes no argument");
        rule.kind = kind == "html"   ? FaultKind::html
                    : kind == "drop" ? FaultKind::drop
                    : kind == "huge" ? FaultKind::huge
                    : kind == "lost" ? FaultKind::lost
                                     : FaultKind::huge_stream;
        return rule;
    }
    if (kind == "status") {
        rule.kind = FaultKind::status;
        if (!has_arg || !parse_number(arg, rule.arg) || rule.arg < 200 || rule.arg > 599) {
            reject(text, "status needs an HTTP status from 200 to 599, as in 3:status:500");
        }
        return rule;
    }
    if (kind == "busy" || kind == "throttle") {
        rule.kind = kind == "busy" ? FaultKind::busy : FaultKind::throttle;
        if (!has_arg || !parse_number(arg, rule.arg) || rule.arg < 1) {
            reject(text, std::string(kind) + " needs a number of attempts from 1, as in 3:" +
                             std::string(kind) + ":2");
        }
        return rule;
    }
    if (kind == "busy-until") {
        rule.kind = FaultKind::busy_until;
        if (!has_arg || !parse_number(arg, rule.arg) || rule.arg < 0) {
            reject(text, "busy-until needs seconds ahead, as in 3:busy-until:2");
        }
        return rule;
    }
    if (kind == "delay") {
        rule.kind = FaultKind::delay;
        if (!has_arg || !parse_number(arg, rule.arg) || rule.arg < 0) {
            reject(text, "delay needs milliseconds, as in 3:delay:1500");
        }
        return rule;
    }
    reject(text, "unknown kind \"" + std::string(kind) +
                     "\" (status, html, busy, throttle, busy-until, drop, delay, huge, huge-stream, lost)");
}

FaultPlan::FaultPlan(std::vector<FaultRule> rules)
    : rules_(std::move(rules)), attempts_used_(rules_.size(), 0) {}

std::chrono::milliseconds FaultPlan::delay_for(const UploadAttempt& upload) const {
    std::chrono::milliseconds total{0};
    for (const auto& rule : rules_) {
        if (rule.kind == FaultKind::delay && hits(rule, upload)) {
            // Matching delays add up: rules of 100 and 250 pause the upload for 350 milliseconds.
            total += std::chrono::milliseconds(rule.arg);
        }
    }
    return total;
}

std::optional<FaultRule> FaultPlan::answer_for(const UploadAttempt& upload) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const auto& rule = rules_[i];
        // Delay and lost rules never answer in place of the upload, so they must not hide a later
        // rule that does.
        if (rule.kind == FaultKind::delay || rule.kind == FaultKind::lost || !hits(rule, upload)) continue;
        if (is_counted(rule.kind)) {
            // A spent rule gives way to the next match. With "3:busy:2", the count goes 0, 1, 2
            // and the third attempt moves on.
            if (attempts_used_[i] >= attempts_of(rule)) continue;
            ++attempts_used_[i];
        }
        // An uncounted kind such as status or drop gets here on every attempt, so later answering
        // rules that hit the same upload are not reached.
        return rule;
    }
    return std::nullopt;
}

bool FaultPlan::lose_answer(const UploadAttempt& upload) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        // Two lost rules hitting the same upload are spent one per call, since the first unspent
        // one returns at once.
        if (rules_[i].kind != FaultKind::lost || !hits(rules_[i], upload) || attempts_used_[i] > 0) continue;
        ++attempts_used_[i];
        return true;
    }
    return false;
}

}  // namespace sandbox
