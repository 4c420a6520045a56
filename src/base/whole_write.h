#pragma once
// Writing a whole buffer to a file descriptor: write(2) and pwrite(2) may
// write less than asked (a signal, a pipe's capacity, the disk filling up),
// so every caller that needs all of its bytes out loops the same way.
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace lodestow {

// Writes all of bytes: at `offset` when given (pwrite, the file position
// untouched), else at the file position. Retries after a signal; stops at
// the first error. Returns 0, or the errno value of the failure (EIO for a
// write that wrote nothing). Allocates nothing, so it may also write the
// last words of a program that ran out of memory.
int write_whole(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt) noexcept;

}  // namespace lodestow
