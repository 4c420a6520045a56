#pragma once
// Names of files on disk, as the files that are written whole and the
// progress log need them.
#include <string>

namespace lodestow {

// The folder part of path: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string& path);

// The path a file is really at: a symbolic link at path is followed to its
// target (and so on, as the system would), and the folder of what it leads
// to is given as its real path, with the file's own name kept. So two
// spellings of one file (through a link, "..", another relative path) give
// one string, and a file written there replaces the target, not the link.
// Where that cannot be worked out (a loop of links, a missing folder, a
// path that names no file in a folder) the path is returned as it is, and
// opening it later gives the reason.
std::string real_file_path(const std::string& path);

// The path a file written at path by replacing it (a temporary file renamed
// over it) would have: the real path of its folder with its own name, a
// link at the name itself not followed, since the rename replaces the link.
// Whether the file exists yet makes no difference. A folder that does not
// exist is taken as written, made absolute and with "." and ".." worked
// out by their spelling.
std::string path_in_real_folder(const std::string& path);

}  // namespace lodestow
