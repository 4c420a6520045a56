#include "progress_log/log_loader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "progress_log/log_json.h"

namespace lodestow {
namespace {

constexpr std::size_t block_size = 1 << 16;
constexpr std::string_view log_opening = "{\"posted_keys\": [";
constexpr std::string_view keys_opening = "\"posted_keys\": [";

[[noreturn]] void read_failed() { throw std::system_error(errno, std::generic_category()); }

std::size_t pread_some(int fd, char* buffer, std::size_t size, off_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, size, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) read_failed();
  }
}

// The file's length without the run of NUL bytes that may end it.
std::uint64_t length_without_nul_tail(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) read_failed();
  auto end = static_cast<std::uint64_t>(info.st_size);
  std::vector<char> block(block_size);
  while (end > 0) {
    const std::uint64_t start = end > block_size ? end - block_size : 0;
    const std::size_t want = static_cast<std::size_t>(end - start);
    const std::size_t got = pread_some(fd, block.data(), want, static_cast<off_t>(start));
    if (got < want) return start + got;  // the file shrank while read: judge what is there
    for (std::size_t i = want; i > 0; --i) {
      if (block[i - 1] != '\0') return start + i;
    }
    end = start;
  }
  return 0;
}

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

// Turns the parser's events into the log's parts. Members other than
// posted_keys are written out in the log's style as they stream past.
class LogBuilder {
 public:
  using json = nlohmann::json;

  explicit LogBuilder(KeySet* keys_out) : keys_out_(keys_out) {}

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return scalar(fmt::format_int(value).str()); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(fmt::format_int(value).str()); }
  bool number_float(json::number_float_t, const json::string_t& text) { return scalar(text); }
  bool binary(json::binary_t&) { return refuse(); }

  bool string(json::string_t& value) {
    if (in_keys_) {
      add_key(value);
      return true;
    }
    if (!value_starts()) return false;
    append_log_string(out(), value);
    return true;
  }

  bool start_object(std::size_t) {
    if (!started_) {
      started_ = true;
      return true;
    }
    if (!value_starts()) return false;
    out().push_back('{');
    open_.push_back({true, true});
    return true;
  }

  bool key(json::string_t& name) {
    if (open_.empty()) return begin_member(name);
    Open& top = open_.back();
    if (!top.first) out() += ", ";
    top.first = false;
    append_log_string(out(), name);
    out() += ": ";
    return true;
  }

  bool end_object() {
    if (open_.empty()) {
      ended_ = true;
      return true;
    }
    out().push_back('}');
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (started_ && open_.empty() && current_ == keys_member && !in_keys_ && !keys_closed_) {
      in_keys_ = true;
      return true;
    }
    if (!value_starts()) return false;
    out().push_back('[');
    open_.push_back({false, true});
    return true;
  }

  bool end_array() {
    if (in_keys_) {
      in_keys_ = false;
      keys_closed_ = true;
      return true;
    }
    out().push_back(']');
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The object was read whole and is a log.
  bool complete() const {
    return ended_ && refused_ == false && keys_member != npos && keys_closed_ && !keys_invalid_;
  }

  // Reading stopped inside posted_keys' list or just after it, with no member after it.
  bool stopped_in_keys() const {
    return !refused_ && !keys_invalid_ && !ended_ && keys_member != npos && current_ == keys_member &&
           open_.empty();
  }
  bool keys_closed() const { return keys_closed_; }

  LoadedLog parts() && {
    LoadedLog log;
    log.before_keys = "{";
    log.after_keys.clear();
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i == keys_member) continue;
      std::string& side = i < keys_member ? log.before_keys : log.after_keys;
      if (i > keys_member) side += ", ";
      append_log_string(side, members_[i].name);
      side += ": ";
      side += members_[i].text;
      if (i < keys_member) side += ", ";
    }
    log.after_keys += "}";
    log.keys = std::move(keys_);
    log.key_count = key_count_;
    log.member_count = members_.size();
    return log;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t keys_member = npos;

 private:
  struct Member {
    std::string name;
    std::string text;
  };
  struct Open {
    bool is_object;
    bool first;
  };

  std::string& out() { return members_[current_].text; }

  bool refuse() {
    refused_ = true;
    return false;
  }

  // A value other than a key begins: the log itself must be an object, and
  // posted_keys must be an array of strings. A posted_keys that is not is
  // read on as any other value, since a later member of the same name
  // replaces it (as in a whole-document parse); the log loads only when the
  // last posted_keys is a list of strings.
  bool value_starts() {
    if (!started_) return refuse();
    if (in_keys_) keys_turn_invalid();
    if (open_.empty()) {
      if (current_ == keys_member) keys_invalid_ = true;
      return true;
    }
    Open& top = open_.back();
    if (!top.is_object) {
      if (!top.first) out() += ", ";
      top.first = false;
    }
    return true;
  }

  bool scalar(std::string_view text) {
    if (!value_starts()) return false;
    out() += text;
    return true;
  }

  // A member of the log. A name seen before takes the later value in the
  // earlier place, as a whole-document parse does.
  bool begin_member(const std::string& name) {
    auto [found, added] = member_index_.try_emplace(name, members_.size());
    if (added) members_.push_back({name, {}});
    current_ = found->second;
    if (name == "posted_keys") {
      keys_member = current_;
      keys_.clear();
      key_count_ = 0;
      keys_closed_ = false;
      keys_invalid_ = false;
      members_[current_].text.clear();
      if (keys_out_ != nullptr) keys_out_->clear();
    } else {
      members_[current_].text.clear();
    }
    return true;
  }

  // An element of posted_keys' list that is not a string: the list so far
  // becomes the member's plain text, and its keys are dropped.
  void keys_turn_invalid() {
    in_keys_ = false;
    keys_invalid_ = true;
    keys_.clear();
    key_count_ = 0;
    if (keys_out_ != nullptr) keys_out_->clear();
    out() += "[";
    open_.push_back({false, true});
  }

  void add_key(std::string_view key) {
    if (key_count_ > 0) keys_ += ", ";
    append_log_string(keys_, key);
    ++key_count_;
    if (keys_out_ != nullptr) keys_out_->insert(key);
  }

  KeySet* keys_out_;
  bool started_ = false;
  bool ended_ = false;
  bool refused_ = false;
  bool in_keys_ = false;
  bool keys_closed_ = false;
  bool keys_invalid_ = false;  // the latest posted_keys is not a list of strings
  std::deque<Member> members_;
  std::unordered_map<std::string, std::size_t> member_index_;
  std::size_t current_ = npos;
  std::vector<Open> open_;  // containers open inside the current member's value
  std::string keys_;
  std::size_t key_count_ = 0;
};

// Decodes one key as the log's writer wrote it, or fails. Only the exact
// text the writer gives for the decoded key is taken, so the fast reader
// below accepts a subset of what the full parser accepts, never more.
bool decode_written_key(std::string_view written, std::string& key, std::string& check) {
  key.clear();
  for (std::size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    if (c != '\\') {
      key.push_back(c);
      continue;
    }
    if (++i == written.size()) return false;
    switch (written[i]) {
      case '"': key.push_back('"'); break;
      case '\\': key.push_back('\\'); break;
      case 'n': key.push_back('\n'); break;
      case 'r': key.push_back('\r'); break;
      case 't': key.push_back('\t'); break;
      case 'b': key.push_back('\b'); break;
      case 'f': key.push_back('\f'); break;
      case 'u': {
        auto hex4 = [&](std::size_t at, unsigned& value) {
          if (at + 4 > written.size()) return false;
          value = 0;
          for (std::size_t k = at; k < at + 4; ++k) {
            char h = written[k];
            unsigned digit = h >= '0' && h <= '9' ? unsigned(h - '0') : h >= 'a' && h <= 'f' ? unsigned(h - 'a' + 10) : 16;
            if (digit == 16) return false;
            value = value * 16 + digit;
          }
          return true;
        };
        unsigned code = 0;
        if (!hex4(i + 1, code)) return false;
        i += 4;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (i + 2 >= written.size() || written[i + 1] != '\\' || written[i + 2] != 'u' || !hex4(i + 3, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
          key.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          key.push_back(static_cast<char>(0xC0 | (code >> 6)));
          key.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
          key.push_back(static_cast<char>(0xE0 | (code >> 12)));
          key.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          key.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          key.push_back(static_cast<char>(0xF0 | (code >> 18)));
          key.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
          key.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          key.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        break;
      }
      default:
        return false;
    }
  }
  check.clear();
  append_log_string(check, key);
  return check.size() == written.size() + 2 && std::string_view(check).substr(1, written.size()) == written;
}

// The common case read at the speed of the disk: a log exactly as this
// program writes it, {"posted_keys": [...]} with nothing else. Returns false
// at the first byte that is not that shape (another member, other spacing,
// a cut, an escape the writer would not produce); the full parser then reads
// the file from its start and decides.
bool load_written_log(int fd, std::uint64_t length, KeySet* keys_out, LoadedLog& log) {
  std::string buffer;
  std::string key;
  std::string check;
  std::uint64_t offset = 0;
  std::size_t at = 0;  // next byte of buffer to read
  enum class Expect { opening, next_key, separator, nothing } expect = Expect::opening;
  log = LoadedLog{};
  log.keys.reserve(static_cast<std::size_t>(length));
  // Inserts lag a few keys behind the reading, with each key's slot fetched
  // from memory meanwhile: the set is far larger than the caches, and a miss
  // per key would cost more than all the rest of the reading.
  struct Pending {
    std::string_view key;
    std::uint64_t hash;
  };
  constexpr std::size_t lag = 8;
  Pending pending[lag];
  std::size_t pending_count = 0;
  auto flush = [&] {
    for (std::size_t i = 0; i < pending_count; ++i) keys_out->insert(pending[i].key, pending[i].hash);
    pending_count = 0;
  };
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
        if (!decode_written_key(written, key, check)) return false;
        if (keys_out != nullptr) keys_out->insert(key);
      } else if (keys_out != nullptr) {
        if (pending_count == lag) flush();
        const std::uint64_t hash = KeySet::hash_of(written);
        keys_out->prefetch(hash);
        pending[pending_count++] = {written, hash};
      }
      ++log.key_count;
      at = end + 1;
      expect = Expect::separator;
    }
    if (keys_out != nullptr) flush();  // the buffer changes next
    log.keys.append(bytes.substr(keys_from, at - keys_from));
    if (last) {
      if (expect != Expect::nothing) return false;
      break;
    }
  }
  log.before_keys = "{";
  log.after_keys = "}";
  log.member_count = 1;
  log.outcome = LoadedLog::Outcome::ok;
  return true;
}

// What may follow the last complete key of a log cut short: nothing, part
// of the separator and the opening quote of the next key, and part of that
// key; after the list's "]", nothing (the "}" is missing).
bool is_cut_tail(std::string_view tail, bool after_a_key, bool list_closed) {
  if (list_closed) return tail.empty();
  if (tail.empty()) return true;
  if (tail == "]") return false;  // would have closed the list
  std::string_view lead = after_a_key ? ", \"" : "\"";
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

std::string read_prefix(int fd, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  const std::size_t got = pread_some(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got);
  return bytes;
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

LoadedLog load_log(int fd, KeySet* keys_out, std::uint64_t length_cap) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) read_failed();
  const std::uint64_t length = std::min(length_without_nul_tail(fd), length_cap);
  const bool nul_tail = length < static_cast<std::uint64_t>(info.st_size);

  // Keys of a log take about twenty bytes each in the file; sizing the set
  // once saves rebuilding it again and again as it fills.
  // The key bytes are fewer than the file's: each key's quotes and
  // separator are not among them.
  if (keys_out != nullptr) keys_out->reserve(static_cast<std::size_t>(length / 20), static_cast<std::size_t>(length));

  LoadedLog written;
  if (load_written_log(fd, length, keys_out, written)) {
    if (nul_tail) written.outcome = LoadedLog::Outcome::cut_short;
    return written;
  }
  if (keys_out != nullptr) keys_out->clear();

  BlockReader reader(fd, length);
  LogBuilder builder(keys_out);
  const bool parsed = nlohmann::json::sax_parse(BlockIterator(&reader), BlockIterator(), &builder);

  LoadedLog log = std::move(builder).parts();
  if (parsed && builder.complete()) {
    log.outcome = nul_tail ? LoadedLog::Outcome::cut_short : LoadedLog::Outcome::ok;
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
