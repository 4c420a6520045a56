#include "progress_log/general_log_reader.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "progress_log/log_builder.h"
#include "progress_log/log_file_reading.h"
#include "progress_log/log_format.h"

namespace lodestow {
namespace {

constexpr std::size_t block_size = 1 << 16;

// The file's first `length` bytes, block by block, as an input iterator for
// the SAX parser. A NUL byte is handed on as 0xFF: the parser takes NUL for
// the end of its input, and would accept a complete object followed by
// anything; 0xFF is refused wherever it stands, as NUL must be.
class BlockReader {
 public:
  BlockReader(int fd, std::uint64_t length) : fd_(fd), left_(length), block_(block_size) {}

  bool at_end() {
    if (next_ < filled_) return false;
    refill();
    return next_ >= filled_;
  }
  char current() const { return block_[next_] == '\0' ? '\xFF' : block_[next_]; }
  void advance() { ++next_; }

 private:
  void refill() {
    next_ = filled_ = 0;
    if (left_ == 0) return;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block_.size()));
    filled_ = pread_some(fd_, block_.data(), want, static_cast<off_t>(offset_));
    offset_ += filled_;
    left_ = filled_ == 0 ? 0 : left_ - filled_;
  }

  int fd_;
  std::uint64_t left_;
  std::uint64_t offset_ = 0;
  std::vector<char> block_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

class BlockIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  BlockIterator() = default;
  explicit BlockIterator(BlockReader* reader) : reader_(reader) {}
  char operator*() const { return reader_->current(); }
  BlockIterator& operator++() {
    reader_->advance();
    return *this;
  }
  BlockIterator operator++(int) {
    BlockIterator before = *this;
    reader_->advance();
    return before;
  }
  bool operator==(const BlockIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const BlockIterator& other) const { return !(*this == other); }

 private:
  bool at_end() const { return reader_ == nullptr || reader_->at_end(); }
  BlockReader* reader_ = nullptr;
};

// What may follow the last complete key of a log cut short: nothing, part
// of the separator and the opening quote of the next key, and part of that
// key; after the list's "]", nothing (the "}" is missing). An append writes
// over the old "]}", so a kill after its first byte leaves that byte and
// the old "}" after it.
bool is_cut_tail(std::string_view tail, bool after_a_key, bool list_closed) {
  if (list_closed) return tail.empty();
  if (tail.empty()) return true;
  if (tail == "]") return false;  // would have closed the list
  std::string_view lead = after_a_key ? ", \"" : "\"";
  if (tail.size() == 2 && tail[0] == lead[0] && tail[1] == log_closing[1]) return true;
  const std::size_t matched = std::min(lead.size(), tail.size());
  if (tail.substr(0, matched) != lead.substr(0, matched)) return false;
  tail.remove_prefix(matched);
  // The partial key: the printable ASCII the log's writer puts in a string,
  // and no closing quote.
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto byte = static_cast<unsigned char>(tail[i]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"') return false;
    if (byte == '\\') ++i;
  }
  return true;
}

// The log that a cut file holds, when it is our own format up to the cut.
bool recover_cut(int fd, std::uint64_t length, const LogBuilder& builder, LoadedLog& log) {
  if (length < log_opening.size()) {
    const std::string bytes = read_prefix(fd, length);
    if (!log_opening.starts_with(bytes)) return false;
    log = LoadedLog{};
    log.before_keys = "{";
    log.after_keys = "}";
    log.member_count = 1;
    return true;
  }
  if (!builder.stopped_in_keys()) return false;
  std::string written = log.before_keys;
  written += keys_opening;
  written += log.keys;
  if (builder.keys_closed()) written += "]";
  if (written.size() > length) return false;
  // Only the bytes up to the cut are read again: a cut file is rare, and
  // its text is at most the size of the keys already held.
  std::string bytes = read_prefix(fd, length);
  if (std::string_view(bytes).substr(0, written.size()) != written) return false;
  return is_cut_tail(std::string_view(bytes).substr(written.size()), log.key_count > 0, builder.keys_closed());
}

}  // namespace

LoadedLog load_general_log(int fd, std::uint64_t length, PostedKeys* keys_out) {
  BlockReader reader(fd, length);
  LogBuilder builder(keys_out);
  const bool parsed = nlohmann::json::sax_parse(BlockIterator(&reader), BlockIterator(), &builder);

  LoadedLog log = std::move(builder).parts();
  if (parsed && builder.complete()) {
    log.outcome = LoadedLog::Outcome::ok;
    return log;
  }
  if (recover_cut(fd, length, builder, log)) {
    log.outcome = LoadedLog::Outcome::cut_short;
    if (log.key_count == 0 && keys_out != nullptr) keys_out->clear();
    return log;
  }
  if (keys_out != nullptr) keys_out->clear();
  return LoadedLog{};
}

}  // namespace lodestow
