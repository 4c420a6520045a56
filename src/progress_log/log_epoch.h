#pragma once
// The epochs of a progress log, 16 random bytes each, kept in the heading
// of the digest file beside it (row_digests.h). Every Idempotency-Key of
// the log's sends hashes the send epoch (upload/idempotency_key.h), so that
// a key names one send: its retries, and a batch formed again by a run
// resumed after a kill, repeat it; a new send of the same bytes does not.
//
// - The log's epoch is made when the log starts afresh (no log yet, or the
//   answer "d"), and the send epoch with it, equal to it.
// - The send epoch is made anew when a run ends with every one of its sends
//   settled (taken or refused, none left on the wire): the next run's sends
//   are new sends. A row whose value went back to an earlier one (A, B, A)
//   is then sent with a key of its own, though the log holds the digest it
//   held at an earlier send of the same body. A run that ended otherwise (a
//   kill, Ctrl-C, a failure) leaves it, so the batches it may have had in
//   flight come back with their keys.
// - A log that cannot be read sends again with the log's epoch: the rows it
//   had recorded, sent as they were first sent (with no digest held),
//   get the keys of their first send again.
// A digest file of an earlier version has no epochs: both count as zeros.
#include <array>

namespace lodestow {

using LogEpoch = std::array<unsigned char, 16>;

// From the system's random source; throws std::system_error when it fails.
LogEpoch new_log_epoch();

}  // namespace lodestow
