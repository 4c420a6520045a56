// Preloaded into lodestow by the crash-state checker: records, in the order
// they were made, the calls that change the files of one folder (the CSV's:
// the progress log, its digest file, its lock, the temporary files, the
// rejects file, the report) with the bytes written, so that the checker can
// work out every state a power cut could leave them in.
//
// Environment:
//   LODESTOW_RECORD_TRACE   the trace file, appended to (one line per call)
//   LODESTOW_RECORD_FOLDER  the folder whose files are recorded
//   LODESTOW_RECORD_MEMORY  the sandbox's memory file (--memory): its length
//                           at the start of each call goes on the call's line,
//                           which tells what the service had applied by then
//   LODESTOW_RECORD_KILL_AFTER=N  SIGKILL the process right after its N-th
//                           fdatasync of a recorded file (a run killed half-way)
//
// A line: MEMORY_LENGTH OP INODE ARGS, where OP is one of
//   run PID | open INO NAME FLAGS | create INO NAME | trunc INO LENGTH |
//   write INO OFFSET HEX | fsync INO | fdatasync INO | dirsync 0 |
//   rename INO FROM TO | link INO FROM TO | unlink INO NAME |
//   unsupported INO WHAT (a call the checker cannot model: a shared writable
//   mapping, a file moved in or out of the folder, ...)
// Every libc entry point that can reach these files is wrapped, with its
// 64-bit and *at variants; calls glibc makes to itself inside other functions
// (mkostemp's open, fopen's open) do not come through the wrappers, so those
// functions are wrapped themselves.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

// RTLD_NEXT finds the definition that comes after this library in the search order, which is
// libc's own. Calling the plain name instead would come back into the wrapper below. The name must
// match the variant being wrapped, and Function must match its signature, since the cast checks
// nothing.
template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenFn = int (*)(const char*, int, ...);

// What an open descriptor refers to.
struct Tracked {
  // Identifies the file in the trace whatever name it has at the time, so lines before and after a
  // rename still belong together.
  ino_t inode = 0;
  bool folder = false;  // the recorded folder itself
};

// Holds where the trace goes, which folder counts, and which open descriptors refer to it. The
// strings and the trace descriptor are set once in the constructor and only read afterwards, so
// name_of() works without the lock; the descriptor table changes all the time, so tracked(),
// track() and forget() are called with lock() held.
class Recorder {
 public:
  // Each early return leaves trace_fd_ at -1, so active() is false and nothing is recorded. The
  // folder is stored resolved because name_of() compares it with resolved paths.
  Recorder() {
    const char* trace = std::getenv("LODESTOW_RECORD_TRACE");
    const char* folder = std::getenv("LODESTOW_RECORD_FOLDER");
    if (trace == nullptr || folder == nullptr) return;
    char resolved[PATH_MAX];
    if (::realpath(folder, resolved) == nullptr) return;
    folder_ = resolved;
    if (const char* memory = std::getenv("LODESTOW_RECORD_MEMORY")) memory_ = memory;
    if (const char* kill = std::getenv("LODESTOW_RECORD_KILL_AFTER")) kill_after_ = std::atol(kill);
    // The real open is fetched by name because the wrapper would ask for recorder() while that
    // object is still being built. O_APPEND lets a later run add to the same trace, after its own
    // "run" line; O_CLOEXEC keeps the descriptor out of programs this process executes.
    trace_fd_ = real<OpenFn>("open")(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (trace_fd_ >= 0) line("run", 0, std::to_string(::getpid()));
  }

  bool active() const { return trace_fd_ >= 0; }
  std::mutex& lock() { return lock_; }

  // The name within the folder of `path` (relative to dirfd), when it lies
  // directly in the folder; "." for the folder itself.
  std::optional<std::string> name_of(int dirfd, const char* path) const {
    // Resolves only the parent, because the file itself may not exist yet, as with a creation or
    // the target of a rename. With the folder /data/up, the path /data/up/a.csv splits into
    // /data/up, which matches, and a.csv, which is returned; /data/up/sub/a.csv has another parent
    // and gives nothing.
    if (!active() || path == nullptr) return std::nullopt;
    std::string full;
    if (path[0] == '/') {
      full = path;
    } else {
      std::string base;
      if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
        base = cwd;
      } else {
        char link[64], target[PATH_MAX];
        // A relative path given with a directory descriptor starts at that directory, whose path
        // the kernel shows as the target of this link. readlink adds no terminating zero, so the
        // length it returns is used below.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t got = ::readlink(link, target, sizeof target - 1);
        if (got <= 0) return std::nullopt;
        base.assign(target, static_cast<std::size_t>(got));
      }
      full = base + "/" + path;
    }
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const auto slash = full.rfind('/');
    // For a name directly under the root, such as /a.csv, the text before the slash is empty, so
    // the parent is spelled out as "/".
    std::string parent = slash == 0 ? "/" : full.substr(0, slash);
    const std::string leaf = full.substr(slash + 1);
    char resolved[PATH_MAX];
    struct stat info {};
    // An existing directory is either the recorded folder, reported as ".", or of no interest: a
    // subfolder of the recorded folder also yields nothing, so its own syncs and removal are not
    // recorded.
    if (::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      if (::realpath(full.c_str(), resolved) != nullptr && folder_ == resolved) return std::string(".");
      return std::nullopt;
    }
    if (::realpath(parent.c_str(), resolved) == nullptr || folder_ != resolved) return std::nullopt;
    return leaf;
  }

  // Returns a copy, so the caller can go on using it after the table changes.
  std::optional<Tracked> tracked(int fd) const {
    const auto found = fds_.find(fd);
    if (found == fds_.end()) return std::nullopt;
    return found->second;
  }
  void track(int fd, Tracked what) { fds_[fd] = what; }
  void forget(int fd) { fds_.erase(fd); }

  // Builds the whole line first and then writes it. For the bytes "ab" at offset 100 of inode 77,
  // with a memory file of 1200 bytes, it is "1200 write 77 100 6162". Except in the constructor,
  // callers hold the lock so that lines from several threads do not mix.
  void line(const char* op, ino_t inode, const std::string& args) {
    if (!active()) return;
    std::string text = std::to_string(memory_length()) + " " + op + " " + std::to_string(inode);
    if (!args.empty()) text += " " + args;
    text += "\n";
    // The wrapped write would try to take the lock its caller already holds, and std::mutex cannot
    // be taken twice by one thread.
    const auto write_fn = real<WriteFn>("write");
    const char* at = text.data();
    std::size_t left = text.size();
    // A short write is continued from where it stopped; an error ends the line there, without
    // telling the recorded program.
    while (left > 0) {
      const ssize_t wrote = write_fn(trace_fd_, at, left);
      if (wrote <= 0) return;
      at += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
  }

  // Called once the sync's line is in the trace, so the trace of a killed run ends no earlier than
  // the sync that triggered the kill. With a limit of 4, the first three calls only count and the
  // fourth kills; a limit of 0 turns this off. SIGKILL cannot be caught, so the program gets no
  // chance to tidy up.
  void data_synced() {
    if (kill_after_ > 0 && ++data_syncs_ == kill_after_) ::kill(::getpid(), SIGKILL);
  }

 private:
  // Gives 0 when no memory file was named or it cannot be examined, for example because it does
  // not exist yet.
  long long memory_length() const {
    struct stat info {};
    if (memory_.empty() || ::stat(memory_.c_str(), &info) != 0) return 0;
    return static_cast<long long>(info.st_size);
  }

  std::string folder_;
  std::string memory_;
  long kill_after_ = 0;
  long data_syncs_ = 0;
  int trace_fd_ = -1;
  std::mutex lock_;
  // Keyed by descriptor number. Several numbers may carry the same inode, after a dup or a second
  // open; numbers that refer to anything else have no entry.
  std::map<int, Tracked> fds_;
};

// Built on first use rather than at load time, since a wrapper may be called before this library's
// own globals would be ready. The language makes that first construction safe between threads.
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Hex keeps spaces and newlines in the data from breaking the one-line format. The byte 0x3c
// becomes "3c": the high four bits pick the first digit, the low four the second. The bytes are
// read as unsigned because a negative char would index before the table.
std::string hex(const void* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string flag_letters(int flags) {
  std::string out;
  // O_RDONLY is zero and cannot be tested as a bit, so the access mode is masked out and compared.
  // O_RDWR | O_CREAT | O_EXCL gives "rwcx".
  const int access = flags & O_ACCMODE;
  out += access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : "rw";
  if (flags & O_CREAT) out += "c";
  if (flags & O_EXCL) out += "x";
  if (flags & O_TRUNC) out += "t";
  if (flags & O_APPEND) out += "a";
  if (flags & O_DIRECTORY) out += "d";
  return out;
}

// Looks at the name itself and does not follow a symbolic link, as rename and unlink act on the
// link too. An empty result means the name could not be examined, which open_recorded() takes as
// not existing.
std::optional<ino_t> inode_at(int dirfd, const char* path) {
  struct stat info {};
  if (::fstatat(dirfd, path, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info.st_ino;
}

// After an open of `name` in the folder that gave fd: tracks fd and records
// a creation or a truncation it made.
void opened(int fd, const std::string& name, int flags, bool existed) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return;
  Recorder& r = recorder();
  if (name == ".") {
    r.track(fd, {info.st_ino, true});
    return;
  }
  if (!S_ISREG(info.st_mode)) return;
  r.track(fd, {info.st_ino, false});
  r.line("open", info.st_ino, name + " " + flag_letters(flags));
  if (!existed) r.line("create", info.st_ino, name);
  if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) r.line("trunc", info.st_ino, "0");
}

template <typename Call>
int open_recorded(int dirfd, const char* path, int flags, Call call) {
  Recorder& r = recorder();
  const auto name = r.name_of(dirfd, path);
  if (!name) return call();
  // Held across the existence check, the real call and its lines, so that no other recorded open,
  // rename or unlink slips in between and the trace keeps the order in which the calls were made.
  std::lock_guard guard(r.lock());
  // Has to be asked before the call: once an open with O_CREAT succeeds the name exists either
  // way, and a creation could no longer be told from a plain open.
  const bool existed = inode_at(dirfd, path).has_value();
  const int fd = call();
  if (fd >= 0) opened(fd, *name, flags, existed);
  return fd;
}

// The third argument exists only when the flags call for a mode, so it is read only then.
// O_TMPFILE is made of several bits, one of them shared with O_DIRECTORY, hence the comparison
// with the whole value.
int mode_argument(int flags, va_list& args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

// The file offset a write at the file position lands at.
off_t position_of(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // In append mode the kernel writes at the end of the file wherever the position stands: with 100
  // bytes in the file and the position at 0, the write lands at 100.
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : -1;
  }
  return ::lseek(fd, 0, SEEK_CUR);
}

// Joins the buffers up to the number of bytes really written. For buffers of 4 and 8 bytes and a
// write that returned 6, it takes all of the first and 2 bytes of the second.
std::string gathered(const iovec* parts, int count, std::size_t bytes) {
  std::string out;
  for (int i = 0; i < count && out.size() < bytes; ++i) {
    out.append(static_cast<const char*>(parts[i].iov_base), std::min(parts[i].iov_len, bytes - out.size()));
  }
  return out;
}

// A write of `call`'s bytes to fd at offset (-1: at the file position).
template <typename Call>
ssize_t write_recorded(int fd, off_t offset, Call call, const std::function<std::string(std::size_t)>& bytes) {
  Recorder& r = recorder();
  if (!r.active()) return call();
  std::lock_guard guard(r.lock());
  const auto what = r.tracked(fd);
  if (!what || what->folder) return call();
  // Worked out before the call, because the write itself moves the position and the end of the
  // file.
  const off_t at = offset >= 0 ? offset : position_of(fd);
  const ssize_t wrote = call();
  if (wrote > 0) {
    // `bytes` is asked only for what the kernel accepted: a 10-byte write that returns 6 is
    // recorded as 6 bytes, and the program's retry for the rest makes a line of its own. Failed
    // and empty writes leave no line.
    const std::string written = bytes(static_cast<std::size_t>(wrote));
    r.line("write", what->inode, std::to_string(at) + " " + hex(written.data(), written.size()));
  }
  return wrote;
}

// Records only syncs that succeeded, since a failed one promises nothing about the disk. A sync of
// the folder becomes "dirsync 0" whether it was made with fsync or fdatasync.
template <typename Call>
int sync_recorded(int fd, const char* op, Call call) {
  Recorder& r = recorder();
  if (!r.active()) return call();
  std::unique_lock guard(r.lock());
  const auto what = r.tracked(fd);
  if (!what) return call();
  const int result = call();
  if (result == 0) {
    r.line(what->folder ? "dirsync" : op, what->folder ? 0 : what->inode, "");
    // Only fdatasync of a file counts towards the kill; fsync and folder syncs do not.
    if (!what->folder && std::strcmp(op, "fdatasync") == 0) {
      guard.unlock();
      r.data_synced();
    }
  }
  return result;
}

// Serves links as well as renames, because both take two names and concern one inode; `op` tells
// them apart in the trace. If only one of the names lies in the folder, a file has entered or left
// it, which the checker cannot follow, so the line says "unsupported".
template <typename Call>
int rename_recorded(int from_dir, const char* from, int to_dir, const char* to, const char* op, Call call) {
  Recorder& r = recorder();
  const auto from_name = r.name_of(from_dir, from);
  const auto to_name = r.name_of(to_dir, to);
  if (!from_name && !to_name) return call();
  std::lock_guard guard(r.lock());
  // Read before the call, as a rename takes the old name away.
  const auto inode = inode_at(from_dir, from);
  const int result = call();
  if (result == 0) {
    if (from_name && to_name) {
      r.line(op, inode.value_or(0), *from_name + " " + *to_name);
    } else {
      r.line("unsupported", inode.value_or(0), std::string(op) + "-across-folders");
    }
  }
  return result;
}

int unlink_recorded(int dirfd, const char* path, int flags, const std::function<int()>& call) {
  Recorder& r = recorder();
  const auto name = r.name_of(dirfd, path);
  // Removing a directory changes none of the recorded files, so it passes straight through.
  if (!name || (flags & AT_REMOVEDIR)) return call();
  std::lock_guard guard(r.lock());
  // Once the call succeeds this name no longer leads to the inode.
  const auto inode = inode_at(dirfd, path);
  const int result = call();
  if (result == 0) r.line("unlink", inode.value_or(0), *name);
  return result;
}

// `to` is what the real call returned, so a failure (-1) changes nothing, and neither does dup2 of
// a descriptor onto itself. Otherwise the new number takes over the entry of the old one, and
// writes through either are recorded for the same file.
int duplicated(int from, int to) {
  if (to >= 0 && from != to) {
    Recorder& r = recorder();
    std::lock_guard guard(r.lock());
    if (const auto what = r.tracked(from)) {
      r.track(to, *what);
    } else {
      // dup2 and dup3 close whatever `to` referred to before, without a call to close(), so an old
      // entry must go or writes to an unrelated file would be recorded.
      r.forget(to);
    }
  }
  return to;
}

// True for "w", "a" and each mode with "+", such as "r+"; a plain "r" stream cannot change the
// file.
bool writes(const char* mode) {
  return mode != nullptr && (std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
                             std::strchr(mode, '+') != nullptr);
}

// Writes its line before the real call is made, so the line is there even if that call then fails.
// Descriptors of the folder and of files elsewhere are ignored.
void unsupported_if_tracked(int fd, const char* what) {
  Recorder& r = recorder();
  if (!r.active()) return;
  std::lock_guard guard(r.lock());
  if (const auto tracked = r.tracked(fd); tracked && !tracked->folder) r.line("unsupported", tracked->inode, what);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = mode_argument(flags, args);
  va_end(args);
  return open_recorded(AT_FDCWD, path, flags, [&] { return real<OpenFn>("open")(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = mode_argument(flags, args);
  va_end(args);
  return open_recorded(AT_FDCWD, path, flags, [&] { return real<OpenFn>("open64")(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = mode_argument(flags, args);
  va_end(args);
  using Fn = int (*)(int, const char*, int, ...);
  return open_recorded(dirfd, path, flags, [&] { return real<Fn>("openat")(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = mode_argument(flags, args);
  va_end(args);
  using Fn = int (*)(int, const char*, int, ...);
  return open_recorded(dirfd, path, flags, [&] { return real<Fn>("openat64")(dirfd, path, flags, mode); });
}

// creat has no flags argument; these are the flags POSIX defines it by, so opened() records a
// "create" or a "trunc" just as for the equivalent open.
int creat(const char* path, mode_t mode) {
  const int flags = O_CREAT | O_WRONLY | O_TRUNC;
  using Fn = int (*)(const char*, mode_t);
  return open_recorded(AT_FDCWD, path, flags, [&] { return real<Fn>("creat")(path, mode); });
}

int creat64(const char* path, mode_t mode) {
  const int flags = O_CREAT | O_WRONLY | O_TRUNC;
  using Fn = int (*)(const char*, mode_t);
  return open_recorded(AT_FDCWD, path, flags, [&] { return real<Fn>("creat64")(path, mode); });
}

// The temporary files: glibc opens them without going through open().
#define LODESTOW_RECORD_TEMPORARY(NAME, PARAMS, ARGS)                                            \
  int NAME PARAMS {                                                                              \
    using Fn = int(*) PARAMS;                                                                    \
    Recorder& r = recorder();                                                                    \
    const int fd = real<Fn>(#NAME) ARGS;                                                         \
    if (fd < 0 || !r.active()) return fd;                                                        \
    if (const auto name = r.name_of(AT_FDCWD, path)) {                                           \
      std::lock_guard guard(r.lock());                                                           \
      opened(fd, *name, O_RDWR | O_CREAT | O_EXCL, false);                                       \
    }                                                                                            \
    return fd;                                                                                   \
  }
// In each of these the name is looked up after the real call, which replaces the XXXXXX in `path`
// with the name it chose. These functions only ever create a new file, so `existed` is false and
// the trace gets "open" with "rwcx", then "create".
LODESTOW_RECORD_TEMPORARY(mkstemp, (char* path), (path))
LODESTOW_RECORD_TEMPORARY(mkstemp64, (char* path), (path))
LODESTOW_RECORD_TEMPORARY(mkostemp, (char* path, int flags), (path, flags))
LODESTOW_RECORD_TEMPORARY(mkostemp64, (char* path, int flags), (path, flags))
LODESTOW_RECORD_TEMPORARY(mkstemps, (char* path, int suffix), (path, suffix))
LODESTOW_RECORD_TEMPORARY(mkstemps64, (char* path, int suffix), (path, suffix))
LODESTOW_RECORD_TEMPORARY(mkostemps, (char* path, int suffix, int flags), (path, suffix, flags))
LODESTOW_RECORD_TEMPORARY(mkostemps64, (char* path, int suffix, int flags), (path, suffix, flags))
#undef LODESTOW_RECORD_TEMPORARY

// A stream on a recorded file would write through glibc's own write: not
// modelled, so it is reported.
FILE* fopen(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  // Opened first, so that a failed fopen is not reported. The line carries inode 0, since the file
  // was never tracked.
  FILE* file = real<Fn>("fopen")(path, mode);
  if (file != nullptr && writes(mode) && recorder().name_of(AT_FDCWD, path)) {
    Recorder& r = recorder();
    std::lock_guard guard(r.lock());
    r.line("unsupported", 0, "fopen");
  }
  return file;
}

FILE* fopen64(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  FILE* file = real<Fn>("fopen64")(path, mode);
  if (file != nullptr && writes(mode) && recorder().name_of(AT_FDCWD, path)) {
    Recorder& r = recorder();
    std::lock_guard guard(r.lock());
    r.line("unsupported", 0, "fopen");
  }
  return file;
}

int close(int fd) {
  Recorder& r = recorder();
  if (r.active()) {
    std::lock_guard guard(r.lock());
    // Forgotten before the real close: once that returns, another thread's open may be given the
    // same number, and forgetting it afterwards would wipe out the new entry.
    r.forget(fd);
  }
  using Fn = int (*)(int);
  return real<Fn>("close")(fd);
}

int dup(int fd) {
  using Fn = int (*)(int);
  return duplicated(fd, real<Fn>("dup")(fd));
}

int dup2(int fd, int to) {
  using Fn = int (*)(int, int);
  return duplicated(fd, real<Fn>("dup2")(fd, to));
}

int dup3(int fd, int to, int flags) {
  using Fn = int (*)(int, int, int);
  return duplicated(fd, real<Fn>("dup3")(fd, to, flags));
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  using Fn = int (*)(int, int, ...);
  const int result = real<Fn>("fcntl")(fd, command, argument);
  // Only the two duplicating commands may go on to duplicated(), which takes the lock:
  // position_of() asks for F_GETFL while write_recorded() holds it, and that call can come through
  // this wrapper.
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) duplicated(fd, result);
  return result;
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  using Fn = int (*)(int, int, ...);
  const int result = real<Fn>("fcntl64")(fd, command, argument);
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) duplicated(fd, result);
  return result;
}

// The offset -1 makes write_recorded() work out where the bytes land. The second lambda copies
// them out of the caller's buffer only after the write, when their number is known.
ssize_t write(int fd, const void* bytes, size_t size) {
  return write_recorded(
      fd, -1, [&] { return real<WriteFn>("write")(fd, bytes, size); },
      [&](std::size_t n) { return std::string(static_cast<const char*>(bytes), n); });
}

// The caller names the offset, so the file position plays no part and is not looked up.
ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  return write_recorded(
      fd, offset, [&] { return real<Fn>("pwrite")(fd, bytes, size, offset); },
      [&](std::size_t n) { return std::string(static_cast<const char*>(bytes), n); });
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  return write_recorded(
      fd, offset, [&] { return real<Fn>("pwrite64")(fd, bytes, size, offset); },
      [&](std::size_t n) { return std::string(static_cast<const char*>(bytes), n); });
}

ssize_t writev(int fd, const iovec* parts, int count) {
  using Fn = ssize_t (*)(int, const iovec*, int);
  return write_recorded(
      fd, -1, [&] { return real<Fn>("writev")(fd, parts, count); },
      [&](std::size_t n) { return gathered(parts, count, n); });
}

ssize_t pwritev(int fd, const iovec* parts, int count, off_t offset) {
  using Fn = ssize_t (*)(int, const iovec*, int, off_t);
  return write_recorded(
      fd, offset, [&] { return real<Fn>("pwritev")(fd, parts, count, offset); },
      [&](std::size_t n) { return gathered(parts, count, n); });
}

ssize_t pwritev64(int fd, const iovec* parts, int count, off_t offset) {
  using Fn = ssize_t (*)(int, const iovec*, int, off_t);
  return write_recorded(
      fd, offset, [&] { return real<Fn>("pwritev64")(fd, parts, count, offset); },
      [&](std::size_t n) { return gathered(parts, count, n); });
}

// Here an offset of -1 is a valid argument meaning the current file position, which is also how
// write_recorded() reads it.
ssize_t pwritev2(int fd, const iovec* parts, int count, off_t offset, int flags) {
  using Fn = ssize_t (*)(int, const iovec*, int, off_t, int);
  return write_recorded(
      fd, offset, [&] { return real<Fn>("pwritev2")(fd, parts, count, offset, flags); },
      [&](std::size_t n) { return gathered(parts, count, n); });
}

ssize_t pwritev64v2(int fd, const iovec* parts, int count, off_t offset, int flags) {
  using Fn = ssize_t (*)(int, const iovec*, int, off_t, int);
  return write_recorded(
      fd, offset, [&] { return real<Fn>("pwritev64v2")(fd, parts, count, offset, flags); },
      [&](std::size_t n) { return gathered(parts, count, n); });
}

// Also covers growth: a length beyond the current size is recorded with the same "trunc" line and
// its new length.
int ftruncate(int fd, off_t length) {
  using Fn = int (*)(int, off_t);
  Recorder& r = recorder();
  const int result = real<Fn>("ftruncate")(fd, length);
  if (result == 0 && r.active()) {
    std::lock_guard guard(r.lock());
    if (const auto what = r.tracked(fd); what && !what->folder) r.line("trunc", what->inode, std::to_string(length));
  }
  return result;
}

int ftruncate64(int fd, off_t length) {
  using Fn = int (*)(int, off_t);
  Recorder& r = recorder();
  const int result = real<Fn>("ftruncate64")(fd, length);
  if (result == 0 && r.active()) {
    std::lock_guard guard(r.lock());
    if (const auto what = r.tracked(fd); what && !what->folder) r.line("trunc", what->inode, std::to_string(length));
  }
  return result;
}

int fsync(int fd) {
  using Fn = int (*)(int);
  return sync_recorded(fd, "fsync", [&] { return real<Fn>("fsync")(fd); });
}

// Kept apart from fsync in the trace because the ext4 model gives it a weaker effect: it commits
// the journal only if the file's size changed or the file was created since its last sync.
int fdatasync(int fd) {
  using Fn = int (*)(int);
  return sync_recorded(fd, "fdatasync", [&] { return real<Fn>("fdatasync")(fd); });
}

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  return rename_recorded(AT_FDCWD, from, AT_FDCWD, to, "rename", [&] { return real<Fn>("rename")(from, to); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  return rename_recorded(from_dir, from, to_dir, to, "rename",
                         [&] { return real<Fn>("renameat")(from_dir, from, to_dir, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  // RENAME_EXCHANGE swaps two names: not modelled.
  return rename_recorded(from_dir, from, to_dir, to, (flags & 2u) != 0 ? "unsupported-exchange" : "rename",
                         [&] { return real<Fn>("renameat2")(from_dir, from, to_dir, to, flags); });
}

int link(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  return rename_recorded(AT_FDCWD, from, AT_FDCWD, to, "link", [&] { return real<Fn>("link")(from, to); });
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  using Fn = int (*)(int, const char*, int, const char*, int);
  return rename_recorded(from_dir, from, to_dir, to, "link",
                         [&] { return real<Fn>("linkat")(from_dir, from, to_dir, to, flags); });
}

int unlink(const char* path) {
  using Fn = int (*)(const char*);
  return unlink_recorded(AT_FDCWD, path, 0, [&] { return real<Fn>("unlink")(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  return unlink_recorded(dirfd, path, flags, [&] { return real<Fn>("unlinkat")(dirfd, path, flags); });
}

// For a file this does what unlink does, so it is recorded the same way. A subfolder gets no name
// from name_of() and passes straight through.
int remove(const char* path) {
  using Fn = int (*)(const char*);
  return unlink_recorded(AT_FDCWD, path, 0, [&] { return real<Fn>("remove")(path); });
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  using Fn = void* (*)(void*, size_t, int, int, int, off_t);
  // Stores into a shared writable mapping change the file without any call to record, so the
  // mapping itself is reported; a private mapping never writes back to the file. Testing fd first
  // keeps anonymous mappings, such as those the allocator makes, from reaching recorder().
  if (fd >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED)) unsupported_if_tracked(fd, "shared-mapping");
  return real<Fn>("mmap")(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  using Fn = void* (*)(void*, size_t, int, int, int, off_t);
  if (fd >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED)) unsupported_if_tracked(fd, "shared-mapping");
  return real<Fn>("mmap64")(address, length, protection, flags, fd, offset);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  using Fn = int (*)(int, int, off_t, off_t);
  // Can change a file's size or contents without a write that the trace could show.
  unsupported_if_tracked(fd, "fallocate");
  return real<Fn>("fallocate")(fd, mode, offset, length);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t length, unsigned flags) {
  using Fn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
  // Only the destination is checked, since the source is merely read.
  unsupported_if_tracked(out, "copy_file_range");
  return real<Fn>("copy_file_range")(in, in_offset, out, out_offset, length, flags);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned flags) {
  using Fn = int (*)(int, off64_t, off64_t, unsigned);
  // Starts or waits for writing of a byte range but does not commit the file's metadata, so
  // recording it as an fsync or fdatasync would promise too much.
  unsupported_if_tracked(fd, "sync_file_range");
  return real<Fn>("sync_file_range")(fd, offset, length, flags);
}

}  // extern "C"
