#pragma once
// What the sandbox remembers across restarts (--memory FILE): every upload
// as it arrives, and every batch it applied with the answer it gave, so a
// sandbox started again on the file answers a repeated Idempotency-Key as
// the first one did. A test that stands for a service which outlives its
// client (a client's power cut) starts a sandbox on a file cut to what the
// service had applied by then.
//
// JSON lines, each written whole and flushed before the upload goes on, an
// applied line also synced, before the batch's line in the record file and
// before its answer: a sandbox killed at any moment after applying a batch
// comes back knowing its key.
//   {"received": KEY}    an upload arrived (before any check)
//   {"applied": BATCH, "idempotency_key": KEY, "fingerprint": F, "answer": BODY,
//    "data_key": D, "items": [...]}
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_file.h"

namespace sandbox {

struct RememberedBatch {
    std::uint64_t batch = 0;
    std::string idempotency_key;
    std::string fingerprint;
    std::string answer;
    std::size_t items = 0;
};

class MemoryFile {
public:
    // An empty path remembers nothing. Throws std::runtime_error when the
    // file cannot be read or opened, or holds a line that is not one of the
    // above.
    explicit MemoryFile(const std::string& path);

    // The batches the file held when it was opened, in order.
    const std::vector<RememberedBatch>& applied_before() const { return applied_before_; }

    // Throw std::runtime_error when the line cannot be written whole.
    void note_received(const std::string& idempotency_key);
    void note_applied(const RememberedBatch& batch, const std::string& data_key,
                      const nlohmann::ordered_json& items);

private:
    std::vector<RememberedBatch> applied_before_;
    RecordFile file_;
};

}  // namespace sandbox
