#pragma once
// Checking the rows of a large file on several cores at once.
//
// The rows are cut into chunks of bytes, each checked by a thread of its
// own with a duplicate check of its own; then the chunks' remembered keys
// are compared with each other, segment by segment. A chunk begins after a
// line end, which is only a guess at a record boundary (the line end may
// stand inside a quoted value): the chunk before it confirms the guess by
// finding a record that begins exactly there.
//
// This check only tells a clean file from the rest. Whatever it finds
// (a fault of any kind, a guess that was wrong, a failure of its own) it
// says nothing about: the caller then checks the file on one thread, which
// tells every fault with its row, line and words. So a file gets exactly
// the verdict, messages and counts of the one-thread check, however it is
// cut.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "csv/row.h"

namespace lodestow {

// What makes a row clean: it fits the header, holds a key by the key's
// rules, and no mandatory value is empty (or missing).
struct RowRules {
  const Header& header;
  std::size_t key_column;
  bool extended_id_rules;
  const std::vector<std::optional<std::size_t>>& mandatory_columns;
};

// The bytes of the data rows: from the first byte after the header to the
// end of the file as the check began.
struct RowBytes {
  int fd;
  char delimiter;
  std::uint64_t from;
  std::uint64_t to;
};

// How a file is cut: the threads that check it and the bytes of a chunk.
// No threads: the file is not cut, but checked on one thread row by row.
struct Chunking {
  unsigned threads;
  std::uint64_t chunk_bytes;
  bool look_ahead;  // a chunk starts where the next records fit the header (else at the first line end)

  bool in_chunks() const { return threads > 0; }
};

inline constexpr Chunking not_in_chunks{0, 0, false};

// Files under a few mebibytes are not cut: threads would gain nothing.
// Larger ones make one chunk per core, up to eight; on a single core that
// is one chunk, whose keys are remembered as compactly as many chunks'
// are.
Chunking chunking_for(std::uint64_t row_bytes);

// Tests cut small files into many tiny chunks, or none; nullopt restores
// the cutting by size and cores.
void use_chunking_for_testing(std::optional<Chunking> chunking);

enum class ChunkedVerdict {
  clean,        // every row is clean and every key unique
  unknown,      // check the file on one thread to know more
  interrupted,  // a signal asked the run to stop
};

struct ChunkedCheck {
  ChunkedVerdict verdict;
  std::uint64_t rows = 0;  // data rows, when clean; those read before the signal, when interrupted
};

ChunkedCheck check_in_chunks(const RowBytes& bytes, const RowRules& rules, const Chunking& chunking);

}  // namespace lodestow
