#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "memory_file.h"
#include "record_file.h"

namespace sandbox {

// The answer handed out for an applied batch, kept so that a repeated
// Idempotency-Key gets the very same answer back; the fingerprint of the
// request body it answered tells a repeat from a key reused with another body.
struct EarlierAnswer {
    std::uint64_t batch = 0;
    std::string body;
    std::string request_fingerprint;
};

struct LedgerStats {
    std::uint64_t applied_batches = 0;
    std::uint64_t applied_items = 0;
    std::uint64_t dropped_repeats = 0;
};

// What this sandbox process has taken in. Not thread-safe: the upload
// handler serialises access.
class UploadLedger {
public:
    // Takes back the batches `memory` held when it was opened: their keys
    // are answered as repeats, and batch numbers go on after them.
    UploadLedger(RecordFile record, MemoryFile memory);

    // Forgets every batch and takes back those `memory` holds now: a test
    // that lays out the service's state at some moment writes the file, then
    // asks for this (POST /sandbox/memory).
    void restart_from(MemoryFile memory);

    // Batch numbers count applied batches only, so failed attempts and
    // dropped repeats leave the next number where it was.
    std::uint64_t next_batch() const { return stats_.applied_batches + 1; }

    std::optional<EarlierAnswer> earlier_answer(const std::string& idempotency_key) const;

    // Writes the record line first: a batch that cannot be recorded is not
    // counted as applied. Throws std::runtime_error on a record failure.
    // An empty key is not remembered. Returns the batch number used.
    std::uint64_t apply(const std::string& idempotency_key, const std::string& request_fingerprint,
                        const std::string& data_key, const nlohmann::ordered_json& items,
                        const std::string& answer_body);

    // Throws std::runtime_error on a record failure.
    void note_repeat(const std::string& idempotency_key, const EarlierAnswer& earlier);

    // An upload arrived, with this key (empty: none). Throws std::runtime_error
    // on a memory file failure.
    void note_received(const std::string& idempotency_key) { memory_.note_received(idempotency_key); }

    LedgerStats stats() const { return stats_; }

private:
    void take_back_memory();

    RecordFile record_;
    MemoryFile memory_;
    LedgerStats stats_;
    std::map<std::string, EarlierAnswer> answers_by_key_;
};

}  // namespace sandbox
