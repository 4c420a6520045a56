#pragma once
// The Idempotency-Key of a new send: 32 lower-case hex characters, 128 bits
// from the system's random source. A key names one send, never a body: the
// same bytes sent again on a later night (a value that went back to an
// earlier one, every row after "d" or after an unreadable log) are a new
// send and must be applied, and only a key drawn at random for each send
// keeps them apart. How a send keeps its key across retries and runs is the
// send record's part (send_record.h).
#include <string>

namespace lodestow {

// Throws std::system_error when the random source fails.
std::string new_idempotency_key();

}  // namespace lodestow
