/*
 * Loads the batches an earlier run applied, then appends to the same file, one JSON object per
 * line. Reading happens once, in the constructor; after that each note builds a line and hands it
 * to the RecordFile, which does the writing and reports failures.
 */
#include "memory_file.h"

#include <fstream>
#include <stdexcept>

namespace sandbox {
namespace {

std::vector<RememberedBatch> read_applied(const std::string& path) {
    std::vector<RememberedBatch> applied;
    if (path.empty()) return applied;
    std::ifstream in(path, std::ios::binary);
    if (!in) return applied;  // none yet: opened for appending below
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        // These lines carry no answer to give back, so they are passed over before the strict
        // check.
        if (parsed.is_object() && parsed.contains("received")) continue;
        // The object test must come first, since value() throws on anything else. A missing key
        // becomes null and fails its type test like a wrong type. A blank or cut-off line does not
        // parse and is refused too, as is a negative batch number.
        if (!parsed.is_object() || !parsed.contains("applied") || !parsed["applied"].is_number_unsigned() ||
            !parsed.value("idempotency_key", nlohmann::json()).is_string() ||
            !parsed.value("fingerprint", nlohmann::json()).is_string() ||
            !parsed.value("answer", nlohmann::json()).is_string() ||
            !parsed.value("items", nlohmann::json()).is_array()) {
            throw std::runtime_error("memory file " + path + ", line " + std::to_string(number) +
                                     ": not a line this sandbox writes");
        }
        // Only the number of items is kept; the items and the data_key stay in the file.
        applied.push_back({parsed["applied"].get<std::uint64_t>(), parsed["idempotency_key"].get<std::string>(),
                           parsed["fingerprint"].get<std::string>(), parsed["answer"].get<std::string>(),
                           parsed["items"].size()});
    }
    return applied;
}

}  // namespace

// Members are initialized in declaration order, so the old lines are read before the file is
// opened for appending, which creates it when it is missing.
MemoryFile::MemoryFile(const std::string& path) : applied_before_(read_applied(path)), file_(path) {}

void MemoryFile::note_received(const std::string& idempotency_key) {
    nlohmann::ordered_json line;
    line["received"] = idempotency_key;
    file_.append(line);
}

void MemoryFile::note_applied(const RememberedBatch& batch, const std::string& data_key,
                              const nlohmann::ordered_json& items) {
    nlohmann::ordered_json line;
    line["applied"] = batch.batch;
    line["idempotency_key"] = batch.idempotency_key;
    line["fingerprint"] = batch.fingerprint;
    line["answer"] = batch.answer;
    line["data_key"] = data_key;
    line["items"] = items;
    // Synced: a sandbox killed right after applying must come back knowing
    // the key, or it would apply the batch's repeat a second time.
    file_.append(line, true);
}

}  // namespace sandbox
