#pragma once
// The general reader: any JSON object, streamed through nlohmann-json's SAX
// parser in small blocks (see log_loader.h for what loads), and the rule
// that tells a log cut short by a crash from a file that is not a log.
#include <cstdint>

#include "progress_log/posted_keys.h"
#include "progress_log/log_loader.h"

namespace lodestow {

// Reads the file's first `length` bytes: ok, cut_short or unreadable. Keys
// go into keys_out (when given) as they are read; it is left empty when the
// file is unreadable.
LoadedLog load_general_log(int fd, std::uint64_t length, PostedKeys* keys_out);

}  // namespace lodestow
