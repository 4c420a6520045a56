/*
 * Builds a file tree that a crash could leave after the first cut operations of a recorded trace,
 * under one of two file system models. crash_state picks the model; both replay the folder changes
 * into a map from name to file number, work out contents per file number, and join the two through
 * named. The POSIX model drops unsynced changes and cuts off unsynced writes, while the ext4 model
 * picks a journal commit point and then an age for each block. Random draws come from the caller's
 * generator, so the order of draws is part of the result. What was lost is written to choices.
 */
#include "crash_states/crash_models.h"

#include <algorithm>
#include <vector>

namespace lodestow::testing {
namespace {

constexpr std::size_t block_size = 4096;

bool coin(std::mt19937_64& random) { return (random() & 1) != 0; }

// Both ends are included and low must not exceed high, so callers check that the range is not
// empty first.
std::size_t between(std::mt19937_64& random, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// The folder's names, following each change kept by its file.
void apply_folder_change(std::map<std::string, int>& entries, const FileOp& op) {
  switch (op.kind) {
    case FileOp::Kind::create: entries[op.name] = op.file; break;
    case FileOp::Kind::rename:
      // The old name goes only if it still refers to this file. When an earlier change was lost,
      // the name may be absent or belong to another file, which must stay.
      if (auto at = entries.find(op.name); at != entries.end() && at->second == op.file) entries.erase(at);
      entries[op.to] = op.file;
      break;
    case FileOp::Kind::link: entries[op.to] = op.file; break;
    case FileOp::Kind::unlink:
      if (auto at = entries.find(op.name); at != entries.end() && at->second == op.file) entries.erase(at);
      break;
    default: break;
  }
}

// Names that share a file number through a link get the same contents, and a file left without a
// name does not appear at all.
std::map<std::string, std::string> named(const std::map<std::string, int>& entries,
                                         const std::vector<std::string>& contents) {
  std::map<std::string, std::string> files;
  for (const auto& [name, file] : entries) files[name] = contents[static_cast<std::size_t>(file)];
  return files;
}

// For each file, the index of its last fsync/fdatasync before cut (or none).
std::vector<std::ptrdiff_t> last_syncs(const FileTrace& trace, std::size_t cut) {
  // With -1 as the mark for no sync, the test "index below last sync" fails for each write of such
  // a file, so they all count as unsynced.
  std::vector<std::ptrdiff_t> last(trace.files, -1);
  for (std::size_t i = 0; i < cut; ++i) {
    if (trace.ops[i].is_file_sync()) last[static_cast<std::size_t>(trace.ops[i].file)] = static_cast<std::ptrdiff_t>(i);
  }
  return last;
}

CrashState posix_state(const FileTrace& trace, std::size_t cut, std::mt19937_64& random) {
  CrashState state;
  std::size_t folder_synced = 0;  // changes before this index are durable
  for (std::size_t i = 0; i < cut; ++i) {
    if (trace.ops[i].kind == FileOp::Kind::dirsync) folder_synced = i;
  }
  std::map<std::string, int> entries;
  for (std::size_t i = 0; i < cut; ++i) {
    const FileOp& op = trace.ops[i];
    if (!op.is_folder_change()) continue;
    // Each change after the last dirsync is kept or lost on its own, so a later one can survive an
    // earlier one. With a create at 2, a dirsync at 3 and a rename at 5, the create is certain and
    // the rename is left to the coin.
    if (i >= folder_synced && !coin(random)) {
      state.choices += "lost #" + std::to_string(i) + " " + op.describe() + "; ";
      continue;
    }
    apply_folder_change(entries, op);
  }
  const std::vector<std::ptrdiff_t> synced = last_syncs(trace, cut);
  std::vector<std::vector<std::size_t>> unsynced(trace.files);
  std::vector<std::string> contents(trace.files);
  for (std::size_t i = 0; i < cut; ++i) {
    const FileOp& op = trace.ops[i];
    if (!op.is_data()) continue;
    const auto file = static_cast<std::size_t>(op.file);
    if (static_cast<std::ptrdiff_t>(i) < synced[file]) {
      apply_data(contents[file], op, op.bytes.size());
    } else {
      unsynced[file].push_back(i);
    }
  }
  for (std::size_t file = 0; file < trace.files; ++file) {
    const auto& pending = unsynced[file];
    if (pending.empty()) continue;
    // Unsynced writes to one file survive as a prefix in trace order: with 3 pending and kept at
    // 1, the first is applied whole, the second may be applied in part, and the third is lost.
    const std::size_t kept = between(random, 0, pending.size());
    for (std::size_t k = 0; k < kept; ++k) apply_data(contents[file], trace.ops[pending[k]], trace.ops[pending[k]].bytes.size());
    std::string note = trace.ops[pending.front()].name + ": " + std::to_string(kept) + " of " +
                       std::to_string(pending.size()) + " unsynced writes";
    if (kept < pending.size()) {
      const FileOp& next = trace.ops[pending[kept]];
      // Only a write of at least two bytes can be torn, since the part must be neither empty nor
      // whole.
      if (next.kind == FileOp::Kind::write && next.bytes.size() > 1 && coin(random)) {
        const std::size_t part = between(random, 1, next.bytes.size() - 1);
        apply_data(contents[file], next, part);
        note += " and " + std::to_string(part) + " bytes of #" + std::to_string(pending[kept]);
      }
    }
    if (kept < pending.size()) state.choices += note + "; ";
  }
  state.files = named(entries, contents);
  return state;
}

// Works in three passes: find what the journal must hold, collect the versions of each file with
// the oldest one allowed per block, then assemble each file block by block.
CrashState ext4_state(const FileTrace& trace, std::size_t cut, std::mt19937_64& random) {
  CrashState state;
  // Sizes before and after each call, whether it changed metadata, and
  // which renames replaced a name.
  std::vector<std::uint64_t> size_now(trace.files, 0);
  std::vector<std::uint64_t> size_before(cut, 0), size_after(cut, 0);
  std::vector<bool> metadata(cut, false), replacing(cut, false);
  std::vector<bool> dirty(trace.files, false);
  std::map<std::string, int> names;
  std::size_t floor = 0;  // the journal is committed at least up to here
  for (std::size_t i = 0; i < cut; ++i) {
    const FileOp& op = trace.ops[i];
    // Operations without a file carry a negative number; the clamp only keeps the conversion to an
    // index valid.
    const auto file = static_cast<std::size_t>(std::max(op.file, 0));
    if (op.is_folder_change()) {
      metadata[i] = true;
      // Must be worked out before the change is applied, because afterwards the target name is
      // present in any case.
      replacing[i] = op.kind == FileOp::Kind::rename && names.contains(op.to);
      apply_folder_change(names, op);
      if (op.kind == FileOp::Kind::create) dirty[file] = true;
    } else if (op.is_data()) {
      size_before[i] = size_now[file];
      size_now[file] = op.kind == FileOp::Kind::trunc ? op.offset
                                                      : std::max<std::uint64_t>(size_now[file], op.offset + op.bytes.size());
      size_after[i] = size_now[file];
      // Overwriting bytes inside the file leaves its size alone and so is not metadata: 4 bytes at
      // offset 6 of a 10-byte file change nothing here, and a later fdatasync on a file that is
      // not dirty does not move the floor.
      metadata[i] = size_after[i] != size_before[i];
      if (metadata[i]) dirty[file] = true;
    } else if (op.kind == FileOp::Kind::dirsync || op.kind == FileOp::Kind::fsync ||
               (op.kind == FileOp::Kind::fdatasync && dirty[file])) {
      floor = i + 1;
      if (op.is_file_sync()) dirty[file] = false;
    }
  }
  // The journal commits in order, so one index splits the trace. With cut 10 and an fsync at 6,
  // the floor is 7 and the commit point falls between 7 and 10.
  const std::size_t committed = between(random, floor, cut);
  if (committed < cut) {
    state.choices += "journal committed before #" + std::to_string(committed) + " (a sync forced it up to #" +
                     std::to_string(floor) + "); ";
  }

  std::map<std::string, int> entries;
  for (std::size_t i = 0; i < committed; ++i) {
    if (trace.ops[i].is_folder_change()) apply_folder_change(entries, trace.ops[i]);
  }

  // Each file's contents after each of its writes (version 0: empty).
  std::vector<std::vector<std::string>> versions(trace.files, std::vector<std::string>{std::string()});
  std::vector<std::size_t> synced_version(trace.files, 0);
  std::vector<std::uint64_t> committed_size(trace.files, 0);
  std::vector<std::map<std::size_t, std::size_t>> forced(trace.files);  // block -> least version
  for (std::size_t i = 0; i < cut; ++i) {
    const FileOp& op = trace.ops[i];
    if (op.file < 0) continue;
    const auto file = static_cast<std::size_t>(op.file);
    auto& file_versions = versions[file];
    if (op.is_data()) {
      std::string next = file_versions.back();
      apply_data(next, op, op.bytes.size());
      file_versions.push_back(std::move(next));
      if (i < committed && metadata[i]) {
        committed_size[file] = size_after[i];
        const std::size_t version = file_versions.size() - 1;
        if (size_after[i] > size_before[i]) {
          // Growth is committed only after the data of the blocks it touches, so these may not be
          // older than this version. Growing from 5000 to 9000 bytes covers blocks 1 and 2,
          // including the partly filled one. Overwrites that leave the size unchanged force
          // nothing.
          for (std::size_t b = size_before[i] / block_size; b * block_size < size_after[i]; ++b) {
            forced[file][b] = std::max(forced[file][b], version);
          }
        }
      }
    } else if (op.is_file_sync()) {
      synced_version[file] = file_versions.size() - 1;
    } else if (op.kind == FileOp::Kind::rename && replacing[i] && i < committed) {
      // A committed rename over an existing name also brings the renamed file's data to disk, as
      // an fsync would.
      synced_version[file] = file_versions.size() - 1;  // auto_da_alloc
    }
  }

  std::vector<std::string> contents(trace.files);
  for (std::size_t file = 0; file < trace.files; ++file) {
    const auto& file_versions = versions[file];
    const std::size_t newest = file_versions.size() - 1;
    const std::uint64_t size = committed_size[file];
    std::string& out = contents[file];
    // Starts as zeros, which remain wherever the chosen version is shorter than the committed
    // size.
    out.assign(size, '\0');
    std::string older;
    for (std::size_t b = 0; b * block_size < size; ++b) {
      std::size_t least = synced_version[file];
      if (auto at = forced[file].find(b); at != forced[file].end()) least = std::max(least, at->second);
      // Blocks are drawn independently, so a newer block can stand beside an older one.
      const std::size_t version = between(random, std::min(least, newest), newest);
      if (version < newest) older += " " + std::to_string(b);
      const std::string& image = file_versions[version];
      const std::size_t from = b * block_size;
      const std::size_t to = std::min<std::uint64_t>(size, from + block_size);
      if (from < image.size()) out.replace(from, std::min(to, image.size()) - from, image, from, std::min(to, image.size()) - from);
    }
    const std::uint64_t full_size = file_versions.back().size();
    if (size != full_size || !older.empty()) {
      std::string name = "file " + std::to_string(file);
      // Looks in the names as of the cut, not the committed ones, so a file whose create was lost
      // can still be reported by name.
      for (const auto& [entry, id] : names) {
        if (id == static_cast<int>(file)) name = entry;
      }
      if (size != full_size) state.choices += name + ": size " + std::to_string(size) + " of " + std::to_string(full_size) + "; ";
      if (!older.empty()) state.choices += name + ": older blocks" + older + "; ";
    }
  }
  state.files = named(entries, contents);
  return state;
}

}  // namespace

const char* model_name(FsModel model) { return model == FsModel::posix ? "posix" : "ext4-ordered"; }

CrashState crash_state(const FileTrace& trace, std::size_t cut, FsModel model, std::mt19937_64& random) {
  return model == FsModel::posix ? posix_state(trace, cut, random) : ext4_state(trace, cut, random);
}

}  // namespace lodestow::testing
