#pragma once
// The fast reader: a log exactly as this program writes it,
// {"posted_keys": [...]} with nothing else, read at the speed of the disk.
// It gives up at the first byte of another shape (another member, other
// spacing, a cut, an escape the writer would not produce); the general
// reader (general_log_reader.h) then reads the file from its start and
// decides. So it accepts a subset of what the general reader accepts, never
// more, and gives the same result for it.
#include <cstdint>

#include "progress_log/posted_keys.h"
#include "progress_log/log_loader.h"

namespace lodestow {

// Reads the file's first `length` bytes. True, with log and keys_out filled,
// when they are a complete log in the writer's own form; false otherwise,
// with log and keys_out in no particular state.
bool load_written_log(int fd, std::uint64_t length, PostedKeys* keys_out, LoadedLog& log);

}  // namespace lodestow
