#include "csv/chunked_check.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/core_count.h"
#include "base/interrupt.h"
#include "csv/csv_reader.h"
#include "csv/duplicate_check.h"
#include "csv/key_value.h"

namespace lodestow {
namespace {

// Below this a file is checked on one thread: starting threads and
// comparing their keys would cost more than they save.
constexpr std::uint64_t smallest_chunked_file = std::uint64_t{4} << 20;
constexpr unsigned most_threads = 8;

Chunking chunking_for_testing{0, 0};

// LODESTOW_CHECK_THREADS=N (1 to 64) sets the threads of the check, for
// tests and measurements; it is not an option of the program.
unsigned check_threads() {
  if (const char* forced = std::getenv("LODESTOW_CHECK_THREADS")) {
    char* end = nullptr;
    const long threads = std::strtol(forced, &end, 10);
    if (end != forced && *end == '\0' && threads >= 1 && threads <= 64) return static_cast<unsigned>(threads);
  }
  return usable_cores(most_threads);
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The first byte at or after `from` that follows a line end and is not one
// itself: where a record may begin. `to` when there is none.
std::uint64_t guess_record_start(int fd, std::uint64_t from, std::uint64_t to) {
  constexpr std::size_t step = 64 * 1024;
  std::string buffer(step, '\0');
  bool after_line_end = false;
  for (std::uint64_t at = from; at < to;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(step, to - at));
    const ssize_t got = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return to;  // the chunk before reads on to the end, and tells
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      if (is_line_end(buffer[i])) {
        after_line_end = true;
      } else if (after_line_end) {
        return at + i;
      }
    }
    at += static_cast<std::uint64_t>(got);
  }
  return to;
}

struct Chunk {
  std::uint64_t from = 0;  // a guessed record start (the first chunk's is known)
  std::uint64_t to = 0;    // the next chunk's guess
  bool clean = false;      // its rows are clean and a record begins exactly at `to`
  std::uint64_t rows = 0;
  std::unique_ptr<DuplicateCheck> keys;
};

class ChunkChecker {
 public:
  ChunkChecker(const RowBytes& bytes, const RowRules& rules, std::atomic<bool>& stop,
               std::atomic<bool>& interrupted)
      : bytes_(bytes), rules_(rules), stop_(stop), interrupted_(interrupted) {}

  void check(Chunk& chunk);

 private:
  bool row_is_clean(const Fields& fields, std::string_view& key) const;
  bool check_held_key(Chunk& chunk);

  const RowBytes& bytes_;
  const RowRules& rules_;
  std::atomic<bool>& stop_;
  std::atomic<bool>& interrupted_;
  // A row's key is looked up once the next row has been read, its slot
  // fetched from memory meanwhile.
  std::string held_key_;
  KeyFingerprints::Hash held_hash_ = 0;
  std::uint64_t held_row_ = 0;
};

bool ChunkChecker::row_is_clean(const Fields& fields, std::string_view& key) const {
  if (!rules_.header.fits(fields.size())) return false;
  const CheckedKey checked = check_key_value(rules_.extended_id_rules, value_at(fields, rules_.key_column));
  if (checked.fault != KeyFault::none) return false;
  key = checked.value;
  for (const std::optional<std::size_t>& column : rules_.mandatory_columns) {
    if (!column) return false;
    const std::optional<std::string_view> value = value_at(fields, *column);
    if (!value || value->empty()) return false;
  }
  return true;
}

// False when the held key was seen before in the chunk.
bool ChunkChecker::check_held_key(Chunk& chunk) {
  if (held_row_ == 0) return true;
  const bool unique = !chunk.keys->first_seen(held_key_, held_hash_, held_row_);
  held_row_ = 0;
  return unique;
}

void ChunkChecker::check(Chunk& chunk) {
  chunk.keys = std::make_unique<DuplicateCheck>(bytes_.fd, bytes_.delimiter, bytes_.to, rules_.key_column,
                                                rules_.extended_id_rules);
  CsvReader reader(bytes_.fd, bytes_.delimiter);
  reader.limit_to(bytes_.to);
  reader.start_at(chunk.from, 1);  // lines are only told of faults, which the one-thread check tells
  Fields fields;
  held_row_ = 0;
  for (std::uint64_t row = 1;; ++row) {
    if ((row & 1023) == 0) {
      if (stop_.load(std::memory_order_relaxed)) return;
      if (interrupt_requested()) {
        interrupted_ = true;
        stop_ = true;
        return;
      }
    }
    chunk.keys->row_starts(row, reader.position(), reader.next_line());
    const ReadStatus status = reader.next(fields);
    if (status == ReadStatus::end) {
      chunk.clean = chunk.to == bytes_.to && check_held_key(chunk);
      chunk.rows = row - 1;
      return;
    }
    if (status != ReadStatus::record) return;
    if (reader.record_offset() >= chunk.to) {
      // The next chunk's first record: it began where that chunk guessed, or the guess was wrong.
      chunk.clean = reader.record_offset() == chunk.to && check_held_key(chunk);
      chunk.rows = row - 1;
      return;
    }
    std::string_view key;
    if (!row_is_clean(fields, key) || !check_held_key(chunk)) return;
    held_key_.assign(key);
    held_hash_ = DuplicateCheck::hash_of(held_key_);
    held_row_ = row;
    chunk.keys->prefetch(held_hash_);
  }
}

// Chunks cut where a record seems to begin; a chunk may be empty.
std::vector<Chunk> cut(const RowBytes& bytes, std::uint64_t chunk_bytes) {
  std::vector<Chunk> chunks(1);
  chunks[0].from = bytes.from;
  for (std::uint64_t nominal = bytes.from + chunk_bytes; nominal < bytes.to; nominal += chunk_bytes) {
    const std::uint64_t guess = std::max(guess_record_start(bytes.fd, nominal, bytes.to), chunks.back().from);
    chunks.back().to = guess;
    if (guess == bytes.to) break;
    chunks.emplace_back().from = guess;
  }
  chunks.back().to = bytes.to;
  return chunks;
}

// Runs work(i) for i below count on up to `threads` threads, this one included.
template <typename Work>
void share_out(std::size_t count, unsigned threads, Work work) {
  std::atomic<std::size_t> next{0};
  auto take_turns = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(threads, count);
  for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(take_turns);
  take_turns();
  for (std::thread& helper : helpers) helper.join();
}

// A mark that two or more chunks remember, with the blocks each first saw it in.
struct SharedMark {
  std::uint64_t mark;
  std::vector<std::pair<std::size_t, std::uint64_t>> chunk_blocks;
};

// The marks of one segment that more than one chunk remembers: the chunks'
// entries are walked side by side in ascending order of mark.
std::vector<SharedMark> shared_marks(const std::vector<Chunk>& chunks, std::size_t segment) {
  std::vector<KeyFingerprints::SegmentWalk> walks;
  std::vector<std::optional<KeyFingerprints::Entry>> heads;
  for (const Chunk& chunk : chunks) {
    walks.push_back(chunk.keys->fingerprints().walk(segment));
    KeyFingerprints::Entry entry{};
    heads.push_back(walks.back().next(entry) ? std::optional(entry) : std::nullopt);
  }
  std::vector<SharedMark> shared;
  for (;;) {
    std::optional<std::uint64_t> lowest;
    for (const auto& head : heads) {
      if (head && (!lowest || head->mark < *lowest)) lowest = head->mark;
    }
    if (!lowest) return shared;
    SharedMark found{*lowest, {}};
    std::size_t chunks_with_mark = 0;
    for (std::size_t c = 0; c < heads.size(); ++c) {
      if (!heads[c] || heads[c]->mark != *lowest) continue;
      ++chunks_with_mark;
      KeyFingerprints::Entry entry{};
      do {
        found.chunk_blocks.emplace_back(c, heads[c]->block);
        heads[c] = walks[c].next(entry) ? std::optional(entry) : std::nullopt;
      } while (heads[c] && heads[c]->mark == *lowest);
    }
    if (chunks_with_mark > 1) shared.push_back(std::move(found));
  }
}

// Whether two chunks hold one key value: the rows behind a shared mark are
// read again and their real values compared.
bool holds_key_of_another_chunk(std::vector<Chunk>& chunks, const SharedMark& shared) {
  std::vector<std::pair<std::string, std::size_t>> keys;  // value, chunk
  std::vector<std::string> found;
  for (const auto& [c, block] : shared.chunk_blocks) {
    found.clear();
    chunks[c].keys->keys_in_block(block, chunks[c].rows, shared.mark, found);
    for (std::string& key : found) keys.emplace_back(std::move(key), c);
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].first == keys[i - 1].first && keys[i].second != keys[i - 1].second) return true;
  }
  return false;
}

// False also when the comparison itself failed: the one-thread check decides.
bool keys_unique_across(std::vector<Chunk>& chunks, unsigned threads) {
  std::vector<std::vector<SharedMark>> shared(KeyFingerprints::segment_count);
  std::atomic<bool> failed{false};
  share_out(shared.size(), threads, [&](std::size_t segment) {
    try {
      shared[segment] = shared_marks(chunks, segment);
    } catch (...) {
      failed = true;
    }
  });
  if (failed) return false;
  for (const auto& marks : shared) {
    for (const SharedMark& mark : marks) {
      if (holds_key_of_another_chunk(chunks, mark)) return false;
    }
  }
  return true;
}

}  // namespace

Chunking chunking_for(std::uint64_t row_bytes) {
  if (chunking_for_testing.threads > 0) return chunking_for_testing;
  const unsigned threads = row_bytes < smallest_chunked_file ? 1 : check_threads();
  return {threads, (row_bytes + threads - 1) / threads};
}

void use_chunking_for_testing(unsigned threads, std::uint64_t chunk_bytes) {
  chunking_for_testing = {threads, std::max<std::uint64_t>(chunk_bytes, 1)};
}

ChunkedCheck check_in_chunks(const RowBytes& bytes, const RowRules& rules, const Chunking& chunking) {
  std::vector<Chunk> chunks = cut(bytes, chunking.chunk_bytes);
  std::atomic<bool> stop{false};
  std::atomic<bool> interrupted{false};
  share_out(chunks.size(), chunking.threads, [&](std::size_t i) {
    ChunkChecker checker(bytes, rules, stop, interrupted);
    try {
      checker.check(chunks[i]);
    } catch (...) {  // the one-thread check meets the same trouble and tells it
      chunks[i].clean = false;
    }
    if (!chunks[i].clean) stop = true;
  });
  if (interrupted) return {ChunkedVerdict::interrupted};
  if (stop) return {ChunkedVerdict::unknown};
  try {
    if (!keys_unique_across(chunks, chunking.threads)) return {ChunkedVerdict::unknown};
  } catch (...) {  // as above
    return {ChunkedVerdict::unknown};
  }
  std::uint64_t rows = 0;
  for (const Chunk& chunk : chunks) rows += chunk.rows;
  return {ChunkedVerdict::clean, rows};
}

}  // namespace lodestow
