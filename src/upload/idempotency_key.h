#pragma once
// The Idempotency-Key of a batch: the lower-case hex SHA-256 of the request
// body's bytes exactly as sent. The body is serialized deterministically, so
// a retried request, or a batch of a run resumed after a crash, repeats the
// key of the attempt before, while a batch whose values changed (a corrected
// file sent again) gets a new key and is applied.
#include <string>
#include <string_view>

namespace lodestow {

std::string idempotency_key(std::string_view request_body);

}  // namespace lodestow
