/*
 * Draws 16 bytes from the system's random source for each call and writes them as 32 hex
 * characters.
 */
#include "upload/idempotency_key.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace lodestow {

std::string new_idempotency_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    // A signal may interrupt the call before it delivers anything, and a call may return fewer
    // bytes than asked, hence the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    key.push_back(hex[byte >> 4]);
    key.push_back(hex[byte & 0xF]);
  }
  return key;
}

}  // namespace lodestow
