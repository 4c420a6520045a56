#pragma once
// Reads a progress log as a stream: the file is read in small blocks and fed
// to nlohmann-json's SAX parser, each key goes straight into the posted-key
// set, and no document of the whole log is ever built.
//
// What loads. A JSON object whose posted_keys is an array of strings loads
// whole. Its other members are kept as their text in the log's own style,
// numbers as the digits the file had (1.10 stays 1.10, a 30-digit integer
// keeps its digits); of a member named twice the later value is kept, in the
// place of the first. Nothing may follow the object but JSON whitespace.
//
// NUL bytes. A run of NUL bytes that ends the file is not content: a file
// system that crashes after a file grew but before its new bytes reached the
// disk leaves exactly that, so the file is read as if cut where the run
// begins. A NUL byte anywhere else makes the file unreadable, also after a
// complete object. A file of no bytes at all, or of NUL bytes alone, is
// unreadable: no writer of ours leaves one. Holes of a sparse file are
// skipped, not read, when the NUL tail is looked for.
//
// Cut short. A file that holds exactly what this program writes, up to a
// cut inside posted_keys' list or its closing "]}", is a log cut short by a
// crash, a full disk or a file size limit during an append: it begins as a
// log begins (the members before posted_keys, then "posted_keys": [), holds
// complete keys separated by ", ", and ends in a partial key, a lone or
// partial separator, a missing "]}" or "}", the first byte of an append
// over the "]" with the old "}" still after it, or nothing at all (a file cut
// before its list began, down to its first byte, holds no keys). Every complete
// key in it was recorded after the service took its batch, so those keys
// load. Anything of another shape is unreadable and loads nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "progress_log/keys_text.h"
#include "progress_log/posted_keys.h"

namespace lodestow {

struct LoadedLog {
  enum class Outcome { ok, cut_short, unreadable };
  Outcome outcome = Outcome::unreadable;
  std::string before_keys;  // "{" and the members before posted_keys, each followed by ", "
  // The keys in the log's style, separated by ", ": the file's own bytes
  // where the file has them in that style (a log of a million keys is not
  // held in memory a second time), otherwise read into keys.
  FileRange keys_in_file;
  std::string keys;
  std::uint64_t keys_length() const { return keys_in_file.length + keys.size(); }
  std::string after_keys;   // the members after posted_keys, each preceded by ", ", and "}"
  std::size_t key_count = 0;
  std::size_t member_count = 0;
};

// Reads the open regular file fd from its start, up to length_cap bytes at
// most. Keys go into keys_out (when given) as they are read; when the file
// turns out unreadable, keys_out is left empty. Throws std::system_error
// when reading fails.
LoadedLog load_log(int fd, PostedKeys* keys_out, std::uint64_t length_cap = UINT64_MAX);

}  // namespace lodestow
