#pragma once
// The Idempotency-Key of a batch: lower-case hex SHA-256 of the data key, a
// line feed, and each key value of the batch followed by a line feed. The
// same batch always gets the same key, so a retried request, or the first
// batch of a run resumed after a crash, repeats the key of the attempt before.
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

std::string idempotency_key(std::string_view data_key, const std::vector<std::string>& key_values);

}  // namespace lodestow
