/*
 * Keeps the counters and the answers by key in memory, and writes each applied batch to two files.
 * The counters also drive numbering, since the next batch number is derived from them. Both
 * construction and a restart rebuild this state from the memory file through the same helper,
 * which adds to what is there and so needs empty state to begin with.
 */
#include "upload_ledger.h"

#include <algorithm>

namespace sandbox {

UploadLedger::UploadLedger(RecordFile record, MemoryFile memory)
    : record_(std::move(record)), memory_(std::move(memory)) {
    take_back_memory();
}

void UploadLedger::restart_from(MemoryFile memory) {
    memory_ = std::move(memory);
    // Cleared before the take-back, or the old item count would be added to the new one.
    stats_ = {};
    answers_by_key_.clear();
    take_back_memory();
}

void UploadLedger::take_back_memory() {
    for (const RememberedBatch& remembered : memory_.applied_before()) {
        // The highest number wins, whatever the order: batches 7 and 3 make the next one 8.
        stats_.applied_batches = std::max(stats_.applied_batches, remembered.batch);
        stats_.applied_items += remembered.items;
        if (!remembered.idempotency_key.empty()) {
            answers_by_key_[remembered.idempotency_key] =
                EarlierAnswer{remembered.batch, remembered.answer, remembered.fingerprint};
        }
    }
}

std::optional<EarlierAnswer> UploadLedger::earlier_answer(
    const std::string& idempotency_key) const {
    const auto found = answers_by_key_.find(idempotency_key);
    if (found == answers_by_key_.end()) return std::nullopt;
    return found->second;
}

std::uint64_t UploadLedger::apply(const std::string& idempotency_key,
                                  const std::string& request_fingerprint,
                                  const std::string& data_key,
                                  const nlohmann::ordered_json& items,
                                  const std::string& answer_body) {
    const std::uint64_t batch = next_batch();
    nlohmann::ordered_json line;
    line["batch"] = batch;
    line["idempotency_key"] = idempotency_key;
    line["data_key"] = data_key;
    line["items"] = items;
    // The key is remembered, synced, with the batch before the batch counts
    // as applied and before the answer leaves: never the effect without it.
    memory_.note_applied({batch, idempotency_key, request_fingerprint, answer_body, items.size()}, data_key, items);
    record_.append(line);

    // Reached only if both writes succeeded, so a throw above leaves next_batch() unchanged.
    stats_.applied_batches += 1;
    stats_.applied_items += items.size();
    if (!idempotency_key.empty()) {
        answers_by_key_[idempotency_key] = EarlierAnswer{batch, answer_body, request_fingerprint};
    }
    return batch;
}

void UploadLedger::note_repeat(const std::string& idempotency_key, const EarlierAnswer& earlier) {
    nlohmann::ordered_json line;
    line["repeat"] = true;
    // The line names the batch first applied; a repeat uses up no number.
    line["batch"] = earlier.batch;
    line["idempotency_key"] = idempotency_key;
    record_.append(line);
    stats_.dropped_repeats += 1;
}

}  // namespace sandbox
