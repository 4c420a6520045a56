#include "progress_log/keys_text.h"

#include <algorithm>
#include <system_error>

#include "progress_log/log_file_reading.h"
#include "progress_log/log_json.h"

namespace lodestow {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// The end of the key that begins at `at` (its closing quote), or npos when
// it goes on past the bytes.
std::size_t key_end(std::string_view bytes, std::size_t at, bool& escaped) {
  std::size_t end = at + 1;
  escaped = false;
  while (end < bytes.size() && bytes[end] != '"') {
    if (bytes[end] == '\\') {
      escaped = true;
      ++end;
    }
    ++end;
  }
  return end < bytes.size() ? end : std::string_view::npos;
}

}  // namespace

void for_each_keys_block(const KeysText& text, const std::function<void(std::string_view bytes)>& take) {
  std::string block;
  for (std::uint64_t done = 0; done < text.in_file.length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(text.in_file.length - done, block_bytes));
    block.resize(want);
    if (pread_some(text.fd, block.data(), want, static_cast<off_t>(text.in_file.at + done)) != want) {
      throw std::system_error(EIO, std::generic_category(), "the progress log got shorter");
    }
    take(std::string_view(block));
    done += want;
  }
  if (!text.added.empty()) take(text.added);
}

void for_each_logged_key(const KeysText& text,
                         const std::function<void(std::string_view written, std::string_view key)>& visit) {
  std::string carried;  // a key begun in one block and ended in a later one
  std::string unescaped;
  auto visit_keys = [&](std::string_view bytes) {
    std::size_t at = 0;
    for (;;) {
      // Past the separator, which may be split across blocks too.
      while (at < bytes.size() && (bytes[at] == ',' || bytes[at] == ' ')) ++at;
      if (at >= bytes.size()) return at;
      bool escaped = false;
      const std::size_t end = key_end(bytes, at, escaped);
      if (end == std::string_view::npos) return at;
      const std::string_view written = bytes.substr(at, end + 1 - at);
      const std::string_view inner = written.substr(1, written.size() - 2);
      if (escaped && read_log_string(inner, unescaped)) {
        visit(written, std::string_view(unescaped));
      } else {
        visit(written, inner);
      }
      at = end + 1;
    }
  };
  for_each_keys_block(text, [&](std::string_view block) {
    if (carried.empty()) {
      carried.assign(block.substr(visit_keys(block)));
      return;
    }
    carried += block;
    carried.erase(0, visit_keys(carried));
  });
}

}  // namespace lodestow
