#pragma once
// The Idempotency-Key of one send: the lower-case hex SHA-256 of, in order,
// the log's epoch (progress_log/log_epoch.h), the 8-byte digest (little-
// endian) that the progress log held for each row of the request when its
// batch was formed (zeros for a key the log does not hold), and the request
// body's bytes exactly as sent.
//
// A key names one send, not a body. Every attempt of a send carries the
// same key: a retried or throttled request, and a batch that was in flight
// when a run was killed, formed again by the resumed run from the same log
// (a batch's digests reach the log only once the service took it, so a
// digest written ahead of a kill does not count). A new send of the same
// bytes is a new send: a row whose value went back to an earlier one holds
// another digest in the log than at the send before, and after "d" the
// epoch is new. A service that honours the header so applies each send
// exactly once, and never drops a new one as a repeat.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "progress_log/log_epoch.h"

namespace lodestow {

std::string idempotency_key(const LogEpoch& epoch, std::span<const std::uint64_t> logged_digests,
                            std::string_view request_body);

}  // namespace lodestow
