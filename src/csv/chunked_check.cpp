#include "csv/chunked_check.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/core_count.h"
#include "base/interrupt.h"
#include "csv/csv_reader.h"
#include "csv/duplicate_check.h"
#include "csv/key_value.h"
#include "csv/row_shape.h"

namespace lodestow {
namespace {

// Below this a file is checked on one thread: starting threads and
// comparing their keys would cost more than they save.
constexpr std::uint64_t smallest_chunked_file = std::uint64_t{4} << 20;
constexpr unsigned most_threads = 8;

std::optional<Chunking> chunking_for_testing;

// LODESTOW_CHECK_THREADS=N (0 to 64) sets the threads of the check, for
// tests and measurements (0: the file is not cut); it is not an option of
// the program.
unsigned check_threads() {
  if (const char* forced = std::getenv("LODESTOW_CHECK_THREADS")) {
    char* end = nullptr;
    const long threads = std::strtol(forced, &end, 10);
    if (end != forced && *end == '\0' && threads >= 0 && threads <= 64) return static_cast<unsigned>(threads);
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

// A chunk runs from its start to the start of a later chunk: the next one
// when that one's guess is confirmed, else the first after it whose guess
// is. The chunks it reads through count for nothing: their own checks
// began at a wrong place. (They are not stopped: a chunk that itself began
// at a wrong place may read through a right guess, and cannot tell.)
struct Chunk {
  std::uint64_t from = 0;          // a guessed record start (the first chunk's is known)
  bool clean = false;              // its rows are clean (its keys are compared at the end)
  std::uint64_t rows = 0;
  std::size_t next = 0;            // the chunk that begins where this one ends; the count at the end
  std::unique_ptr<DuplicateCheck> keys;
};

class ChunkChecker {
 public:
  ChunkChecker(const RowBytes& bytes, const RowRules& rules, std::vector<Chunk>& chunks, std::atomic<bool>& stop,
               std::atomic<bool>& interrupted)
      : bytes_(bytes), rules_(rules), chunks_(chunks), stop_(stop), interrupted_(interrupted) {}

  void check(std::size_t index);

 private:
  bool read_rows(std::size_t index);
  bool row_is_clean(const Fields& fields, const CsvReader& reader, std::string_view& key) const;
  bool told_to_stop();

  const RowBytes& bytes_;
  const RowRules& rules_;
  std::vector<Chunk>& chunks_;
  std::atomic<bool>& stop_;
  std::atomic<bool>& interrupted_;
};

bool ChunkChecker::row_is_clean(const Fields& fields, const CsvReader& reader, std::string_view& key) const {
  if (shape_fault(rules_.header, fields, reader.delimiter(), reader.record_has_line_end()) != ShapeFault::none) {
    return false;
  }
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

bool ChunkChecker::told_to_stop() {
  if (interrupt_requested()) {
    interrupted_ = true;
    stop_ = true;
  }
  return stop_.load(std::memory_order_relaxed);
}

void ChunkChecker::check(std::size_t index) {
  Chunk& chunk = chunks_[index];
  chunk.keys = std::make_unique<DuplicateCheck>(bytes_.fd, bytes_.delimiter, bytes_.to, rules_.key_column,
                                                rules_.extended_id_rules, KeyFingerprints::Use::noted);
  chunk.clean = read_rows(index);
  if (chunk.clean) chunk.keys->sort_noted();
  // The first chunk begins where a record surely does: a fault in it is a fault of the file.
  if (index == 0 && !chunk.clean) stop_ = true;
}

// Whether the chunk's rows are clean, read up to where a later chunk's
// guess is confirmed or to the end of the rows.
bool ChunkChecker::read_rows(std::size_t index) {
  Chunk& chunk = chunks_[index];
  // A small chunk wants no mebibyte of buffer; the buffer grows if the chunk reads on.
  const std::uint64_t guessed_bytes = (index + 1 < chunks_.size() ? chunks_[index + 1].from : bytes_.to) - chunk.from;
  CsvReader reader(bytes_.fd, bytes_.delimiter,
                   static_cast<std::size_t>(std::clamp<std::uint64_t>(guessed_bytes, 16 * 1024,
                                                                       CsvReader::default_buffer_bytes)));
  reader.limit_to(bytes_.to);
  reader.start_at(chunk.from, 1);  // lines are only told of faults, which the one-thread check tells
  Fields fields;
  std::size_t next = index + 1;
  for (std::uint64_t row = 1;; ++row) {
    if ((row & 1023) == 0 && told_to_stop()) {
      chunk.rows = row - 1;  // as far as it got, for an interrupted check's count
      return false;
    }
    chunk.keys->row_starts(row, reader.position(), reader.next_line());
    const ReadStatus status = reader.next(fields);
    if (status != ReadStatus::record && status != ReadStatus::end) return false;
    // A record that begins beyond a later chunk's guess shows the guess wrong.
    const std::uint64_t offset = status == ReadStatus::end ? bytes_.to : reader.record_offset();
    while (next < chunks_.size() && chunks_[next].from < offset) ++next;
    if (status == ReadStatus::end || (next < chunks_.size() && chunks_[next].from == offset)) {
      chunk.next = next;
      chunk.rows = row - 1;
      return true;
    }
    std::string_view key;
    if (!row_is_clean(fields, reader, key)) return false;
    chunk.keys->note(DuplicateCheck::hash_of(key), row);
  }
}

// Guessed record starts, each after the one before, the first the known one.
// Whether the first few records read from `start` fit the header: a line
// end inside a quoted value is a wrong start, and what is read from there
// seldom has the header's shape. A wrong start costs only time (the chunk
// before reads through it), so a few records tell enough.
bool rows_fit_from(const RowBytes& bytes, const Header& header, std::uint64_t start) {
  constexpr int records_tried = 4;
  CsvReader reader(bytes.fd, bytes.delimiter, 16 * 1024);
  reader.limit_to(bytes.to);
  reader.start_at(start, 1);
  Fields fields;
  for (int i = 0; i < records_tried; ++i) {
    const ReadStatus status = reader.next(fields);
    if (status == ReadStatus::end) return true;
    if (status != ReadStatus::record || !header.fits(fields.size())) return false;
  }
  return true;
}

// A record start near `from`: the first after a line end whose records fit
// the header, or else simply the first after a line end.
std::uint64_t guess_start_near(const RowBytes& bytes, const Header& header, std::uint64_t from, bool look_ahead) {
  constexpr int most_tries = 64;
  const std::uint64_t first = guess_record_start(bytes.fd, from, bytes.to);
  if (!look_ahead) return first;
  std::uint64_t guess = first;
  for (int tries = 0; guess < bytes.to && tries < most_tries; ++tries) {
    if (rows_fit_from(bytes, header, guess)) return guess;
    guess = guess_record_start(bytes.fd, guess + 1, bytes.to);
  }
  return first;
}

std::vector<std::uint64_t> guess_starts(const RowBytes& bytes, const Header& header, const Chunking& chunking) {
  const std::uint64_t chunk_bytes = chunking.chunk_bytes;
  std::vector<std::uint64_t> starts{bytes.from};
  for (std::uint64_t nominal = bytes.from + chunk_bytes; nominal < bytes.to; nominal += chunk_bytes) {
    const std::uint64_t guess =
        guess_start_near(bytes, header, std::max(nominal, starts.back() + 1), chunking.look_ahead);
    if (guess == bytes.to) break;
    starts.push_back(guess);
    nominal = std::max(nominal, guess);
  }
  return starts;
}

// Runs work(i) for i below count on up to `threads` threads, this one included.
template <typename Work>
void share_out(std::size_t count, unsigned threads, Work work) {
  std::atomic<std::size_t> next{0};
  auto take_turns = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  const std::size_t wanted = std::min<std::size_t>(threads, count);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(take_turns);
    } catch (const std::system_error&) {  // no more threads to be had: fewer take the turns
      break;
    }
  }
  take_turns();
  for (std::thread& helper : helpers) helper.join();
}

// A mark that two or more rows bear, in one chunk or in several, with the
// blocks they stand in.
struct SharedMark {
  std::uint64_t mark;
  std::vector<std::pair<std::size_t, std::uint64_t>> chunk_blocks;
};

// The marks of one segment that more than one row bears: the chunks'
// entries are walked side by side in ascending order of mark.
std::vector<SharedMark> shared_marks(const std::vector<Chunk*>& chunks, std::size_t segment) {
  std::vector<KeyFingerprints::SegmentWalk> walks;
  std::vector<KeyFingerprints::Entry> heads(chunks.size());
  std::vector<bool> walked_out(chunks.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    walks.push_back(chunks[c]->keys->fingerprints().walk(segment));
    walked_out[c] = !walks[c].next(heads[c]);
  }
  std::vector<SharedMark> shared;
  // Reused mark after mark: nearly every mark is borne by one row alone.
  std::vector<std::pair<std::size_t, std::uint64_t>> bearers;
  for (;;) {
    std::optional<std::uint64_t> lowest;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (!walked_out[c] && (!lowest || heads[c].mark < *lowest)) lowest = heads[c].mark;
    }
    if (!lowest) return shared;
    bearers.clear();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      while (!walked_out[c] && heads[c].mark == *lowest) {
        bearers.emplace_back(c, heads[c].block);
        walked_out[c] = !walks[c].next(heads[c]);
      }
    }
    if (bearers.size() > 1) shared.push_back({*lowest, bearers});
  }
}

// Whether two rows hold one key value: the rows behind a shared mark are
// read again, each block once, and their real values compared.
bool holds_a_key_twice(const std::vector<Chunk*>& chunks, SharedMark shared) {
  auto& blocks = shared.chunk_blocks;
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  std::vector<std::string> keys;
  for (const auto& [c, block] : blocks) chunks[c]->keys->keys_in_block(block, chunks[c]->rows, shared.mark, keys);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// False also when the comparison itself failed: the one-thread check decides.
bool keys_unique_across(const std::vector<Chunk*>& chunks, unsigned threads) {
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
      if (holds_a_key_twice(chunks, mark)) return false;
    }
  }
  return true;
}

}  // namespace

Chunking chunking_for(std::uint64_t row_bytes) {
  if (chunking_for_testing) return *chunking_for_testing;
  if (row_bytes < smallest_chunked_file) return not_in_chunks;
  const unsigned threads = check_threads();
  if (threads == 0) return not_in_chunks;
  return {threads, (row_bytes + threads - 1) / threads, true};
}

void use_chunking_for_testing(std::optional<Chunking> chunking) {
  chunking_for_testing = chunking;
  if (chunking && chunking->in_chunks()) {
    chunking_for_testing->chunk_bytes = std::max<std::uint64_t>(chunking->chunk_bytes, 1);
  }
}

// The chunks that begin where a record does, from the first on; none when
// one of them is not clean.
std::vector<Chunk*> clean_chain(std::vector<Chunk>& chunks) {
  std::vector<Chunk*> chain;
  for (std::size_t i = 0; i < chunks.size(); i = chunks[i].next) {
    if (!chunks[i].clean) return {};
    chain.push_back(&chunks[i]);
  }
  return chain;
}

ChunkedCheck check_in_chunks(const RowBytes& bytes, const RowRules& rules, const Chunking& chunking) {
  const std::vector<std::uint64_t> starts = guess_starts(bytes, rules.header, chunking);
  std::vector<Chunk> chunks(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) chunks[i].from = starts[i];
  std::atomic<bool> stop{false};
  std::atomic<bool> interrupted{false};
  share_out(chunks.size(), chunking.threads, [&](std::size_t i) {
    ChunkChecker checker(bytes, rules, chunks, stop, interrupted);
    try {
      checker.check(i);
    } catch (...) {  // the one-thread check meets the same trouble and tells it
      chunks[i].clean = false;
    }
  });
  if (interrupted) {
    std::uint64_t rows_read = 0;
    for (const Chunk& chunk : chunks) rows_read += chunk.rows;
    return {ChunkedVerdict::interrupted, rows_read};
  }
  const std::vector<Chunk*> chain = clean_chain(chunks);
  if (chain.empty()) return {ChunkedVerdict::unknown};
  for (Chunk& chunk : chunks) {  // the keys of chunks read from a wrong start
    if (std::find(chain.begin(), chain.end(), &chunk) == chain.end()) chunk.keys.reset();
  }
  try {
    if (!keys_unique_across(chain, chunking.threads)) return {ChunkedVerdict::unknown};
  } catch (...) {  // as above
    return {ChunkedVerdict::unknown};
  }
  std::uint64_t rows = 0;
  for (const Chunk* chunk : chain) rows += chunk->rows;
  return {ChunkedVerdict::clean, rows};
}

}  // namespace lodestow
