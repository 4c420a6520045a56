#pragma once
// The epochs of a progress log, 16 random bytes each, kept in the heading
// of the digest file beside it (row_digests.h). Idempotency-Keys no longer
// hash them (each send draws a key of its own, upload/send_record.h); the
// heading keeps its form so that the files stay readable by earlier
// versions and by this one alike.
// A digest file of an earlier version has no epochs: both count as zeros.
#include <array>

namespace lodestow {

using LogEpoch = std::array<unsigned char, 16>;

// From the system's random source; throws std::system_error when it fails.
LogEpoch new_log_epoch();

}  // namespace lodestow
