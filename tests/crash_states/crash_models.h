#pragma once
// The states a power cut can leave a folder in, given the calls a run made
// on its files (file_trace.h), under two models of the file system. A cut
// falls between two calls: calls [0, cut) were made, the rest were not.
//
// Strict POSIX: nothing reaches the disk unless a sync says so.
//  - A file's writes and truncations since its last fsync/fdatasync persist
//    as any prefix of them, the last one kept cut after any of its bytes.
//    Everything before the file's last sync persists.
//  - Each change to the folder (a file created, renamed, linked, unlinked)
//    since the folder's last fsync is kept or lost on its own, whatever was
//    kept of the other files or changes: fsync of a file does not make its
//    name durable, fsync of the folder makes every earlier change to it so.
//    Changes are followed by file (a rename kept without its create still
//    puts that file at the new name).
//
// ext4, data=ordered (the default), as modelled here:
//  - Metadata (creations, renames, links, unlinks, and each change of a
//    file's size by a write or a truncation) is one journal committed in
//    order: a cut keeps a prefix of the metadata changes. fsync of a file or
//    of the folder commits the journal, and so does fdatasync of a file
//    whose size changed (or that was created) since its last sync; the
//    prefix reaches at least the last such call. Beyond it, the journal may
//    have been committed up to any later call.
//  - Ordered data: the bytes that grow a file are written before the size
//    change that makes them part of it commits; so every block holding
//    bytes beyond the old size is at least as new as the write that grew
//    the file. A rename over an existing name (auto_da_alloc) writes the
//    renamed file's data before the rename commits.
//  - Nothing else is ordered: each 4 KiB block of a file written since the
//    file's last sync holds any of the contents it had since that sync
//    (writes over bytes within the size, within a block or across two
//    blocks, are torn at block boundaries and land in any order), cut to the
//    committed size; bytes of a block never written read as zeros.
//  - Not modelled, so not relied on: the flush ext4 does when a file
//    truncated to zero is closed, and journal commits the calls did not ask
//    for (they are covered by the prefix being free above the last sync).
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "crash_states/file_trace.h"

namespace lodestow::testing {

enum class FsModel { posix, ext4_ordered };
const char* model_name(FsModel model);

struct CrashState {
  std::map<std::string, std::string> files;  // name -> bytes
  std::string choices;                       // what was kept and lost, for a report
};

// One state a cut before call `cut` can leave, drawn with `random`.
CrashState crash_state(const FileTrace& trace, std::size_t cut, FsModel model, std::mt19937_64& random);

}  // namespace lodestow::testing
