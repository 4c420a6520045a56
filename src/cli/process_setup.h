#pragma once
// What the process makes sure of before it opens any file or reads any
// secret.
//
// A descriptor 0, 1 or 2 left closed by whoever started the program would be
// taken by the next file opened: the CSV would become standard input, and
// the prompts would read its lines as the e-mail and password. A core dump
// would hold the password and the token.

namespace lodestow {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False
// when that is not possible.
bool open_standard_descriptors();

// No core dump, and no other process of the same user reading this one's
// memory.
void disable_core_dumps();

}  // namespace lodestow
