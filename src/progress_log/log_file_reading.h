#pragma once
// Reading a progress log's bytes by position, shared by its two readers.
// Every function throws std::system_error when reading fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace lodestow {

// Reads up to size bytes at offset `at`; fewer only at the end of the file.
std::size_t pread_some(int fd, char* buffer, std::size_t size, off_t at);

// The file's first `length` bytes (fewer when it is shorter).
std::string read_prefix(int fd, std::uint64_t length);

// The file's length without the run of NUL bytes that may end it.
std::uint64_t length_without_nul_tail(int fd);

}  // namespace lodestow
