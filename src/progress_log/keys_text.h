#pragma once
// The keys part of a progress log, "K1", "K2", ..., as the log's writer
// keeps it: bytes of a file it has open (the log as read, or as last
// written), then keys added since, in memory. A log of tens of millions of
// keys is never held in memory; it is read again, a block at a time, when
// it is written whole.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lodestow {

struct FileRange {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
};

struct KeysText {
  int fd = -1;      // holds in_file; -1 when it is empty
  FileRange in_file;
  std::string_view added;  // after in_file, separated from it by ", " when both hold keys

  std::uint64_t length() const { return in_file.length + added.size(); }
};

// Calls visit(written, key) for each key, in order: written as in the text,
// with its quotes, and the key itself. Throws std::system_error when the
// file cannot be read.
void for_each_logged_key(const KeysText& text,
                         const std::function<void(std::string_view written, std::string_view key)>& visit);

// Calls take(bytes) for the text's bytes, in order, a block at a time.
// Throws std::system_error when the file cannot be read.
void for_each_keys_block(const KeysText& text, const std::function<void(std::string_view bytes)>& take);

}  // namespace lodestow
