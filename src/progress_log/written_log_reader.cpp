#include "progress_log/written_log_reader.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "progress_log/log_file_reading.h"
#include "progress_log/log_format.h"
#include "progress_log/log_json.h"

namespace lodestow {

bool load_written_log(int fd, std::uint64_t length, PostedKeys* keys_out, LoadedLog& log) {
  std::string buffer;
  std::string key;
  std::uint64_t offset = 0;
  std::size_t at = 0;  // next byte of buffer to read
  enum class Expect { opening, next_key, separator, nothing } expect = Expect::opening;
  log = LoadedLog{};
  for (;;) {
    if (offset < length) {
      buffer.erase(0, at);
      at = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1 << 20));
      const std::size_t had = buffer.size();
      buffer.resize(had + want);
      const std::size_t got = pread_some(fd, buffer.data() + had, want, static_cast<off_t>(offset));
      buffer.resize(had + got);
      if (got == 0) return false;
      offset += got;
    }
    const bool last = offset >= length;
    std::string_view bytes(buffer);
    if (expect == Expect::opening) {
      if (bytes.size() < log_opening.size()) {
        if (last) return false;
        continue;
      }
      if (bytes.substr(0, log_opening.size()) != log_opening) return false;
      at = log_opening.size();
      expect = Expect::next_key;
      if (last && bytes.substr(at) == "]}") break;
    }
    const std::size_t keys_from = at;
    for (;;) {
      if (expect == Expect::separator) {
        if (at + 2 > bytes.size()) break;
        if (bytes.substr(at, 2) == ", ") {
          at += 2;
          expect = Expect::next_key;
          continue;
        }
        if (bytes.substr(at, 2) == "]}") {
          if (!last || at + 2 != bytes.size()) return false;
          expect = Expect::nothing;
          break;
        }
        return false;
      }
      if (at >= bytes.size()) break;
      if (bytes[at] != '"') return false;
      std::size_t end = at + 1;
      bool escaped = false;
      while (end < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[end]);
        if (byte == '"') break;
        if (byte < 0x20 || byte >= 0x80) return false;
        if (byte == '\\') {
          escaped = true;
          ++end;
        }
        ++end;
      }
      if (end >= bytes.size()) break;  // the key goes on in the next block
      std::string_view written = bytes.substr(at + 1, end - at - 1);
      if (escaped) {
        if (!read_log_string(written, key)) return false;
        if (keys_out != nullptr) keys_out->add(key);
      } else if (keys_out != nullptr) {
        keys_out->add(written);
      }
      ++log.key_count;
      at = end + 1;
      expect = Expect::separator;
    }
    log.keys_in_file.length += at - keys_from;
    if (last) {
      if (expect != Expect::nothing) return false;
      break;
    }
  }
  log.before_keys = "{";
  log.keys_in_file.at = log_opening.size();
  log.after_keys = "}";
  log.member_count = 1;
  log.outcome = LoadedLog::Outcome::ok;
  return true;
}

}  // namespace lodestow
