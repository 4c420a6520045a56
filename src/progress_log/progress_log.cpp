#include "progress_log/progress_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file_path.h"
#include "base/run_exit.h"
#include "base/whole_write.h"
#include "progress_log/log_format.h"
#include "progress_log/log_json.h"
#include "progress_log/log_loader.h"

namespace lodestow {
namespace {

[[noreturn]] void cannot_read(const std::string& path, const std::string& reason) {
  throw RunExit(exit_status::log_write,
                fmt::format("Could not read the progress log {}: {}. Make it readable, or give another --logfile.",
                            path, reason));
}

// Makes a name for the same bytes: a hard link, or where the file system
// has none, a copy. Never replaces anything already at `name`.
int second_name(const std::string& path, const std::string& name) {
  if (::link(path.c_str(), name.c_str()) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno;
  OpenFile source(in);
  OpenFile copy(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy.is_open()) return errno;
  char block[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::read(source.fd(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    if (int error = write_whole(copy.fd(), {block, static_cast<std::size_t>(got)}, offset)) return error;
    offset += got;
  }
  return ::fsync(copy.fd()) == 0 ? 0 : errno;
}

}  // namespace

ProgressLog::ProgressLog(std::string path) : path_(std::move(path)), file_path_(real_file_path(path_)) {
  struct stat info {};
  given_is_link_ = ::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  reset();
}

void ProgressLog::reset() {
  before_keys_ = "{";
  keys_.clear();
  after_keys_ = "}";
  key_count_ = 0;
  member_count_ = 1;
}

void ProgressLog::lock() {
  lock_.emplace(file_path_, path_);
  append_record_.emplace(*lock_);
  remove_stale_temporaries(file_path_);
}

ProgressLog::Loaded ProgressLog::load(KeySet* keys_out) {
  // O_NONBLOCK: a FIFO at the path must not hang the run; it is refused below.
  OpenFile file(::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) {
    if (errno == ENOENT || errno == ENOTDIR) return Loaded::absent;
    cannot_read(path_, std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) cannot_read(path_, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) cannot_read(path_, std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) cannot_read(path_, "not a regular file");

  LoadedLog loaded;
  try {
    loaded = load_log(file.fd(), keys_out);
    const auto append_began = append_record_ ? append_record_->recorded_length() : std::nullopt;
    if (loaded.outcome == LoadedLog::Outcome::cut_short && append_began && *append_began >= log_closing.size()) {
      // Part of a batch may be in the file: keep the log as it was before
      // that batch's append, if the file holds exactly that much.
      const std::uint64_t keys_end = *append_began - log_closing.size();
      KeySet before_append;
      LoadedLog earlier = load_log(file.fd(), keys_out != nullptr ? &before_append : nullptr, keys_end);
      if (earlier.outcome == LoadedLog::Outcome::cut_short && earlier.after_keys == "}" &&
          earlier.before_keys.size() + keys_opening.size() + earlier.keys.size() == keys_end &&
          earlier.key_count < loaded.key_count) {
        loaded = std::move(earlier);
        if (keys_out != nullptr) *keys_out = std::move(before_append);
      }
    }
  } catch (const std::system_error& error) {
    cannot_read(path_, std::strerror(error.code().value()));
  }
  if (loaded.outcome == LoadedLog::Outcome::unreadable) {
    reset();
    return Loaded::unreadable;
  }
  before_keys_ = std::move(loaded.before_keys);
  keys_ = std::move(loaded.keys);
  after_keys_ = std::move(loaded.after_keys);
  key_count_ = loaded.key_count;
  member_count_ = loaded.member_count;
  return loaded.outcome == LoadedLog::Outcome::ok ? Loaded::ok : Loaded::cut_short;
}

void ProgressLog::append_key(std::string_view key) {
  if (key_count_ > 0) keys_ += ", ";
  append_log_string(keys_, key);
  ++key_count_;
}

void ProgressLog::record_batch(const std::vector<std::string>& keys, const VerboseLog& vlog) {
  vlog("saving processed to logfile");
  const std::size_t first_new_byte = keys_.size();
  for (const auto& key : keys) append_key(key);
  if (appends_in_place()) {
    append_to_file(first_new_byte);
  } else {
    save();
  }
  vlog("logged result data");
}

// One positioned write, so that a kill lands inside the kernel's copy and
// never between two writes of ours. Should the write fail or fall short
// (disk full, file size limit), the file is put back to its previous
// complete form where that can be done; where it cannot, it is cut short,
// and the next run recovers its complete keys.
void ProgressLog::append_to_file(std::size_t first_new_byte) {
  const std::string_view added = std::string_view(keys_).substr(first_new_byte);
  const off_t at = static_cast<off_t>(file_size_ - log_closing.size());
  if (append_record_) append_record_->record_length(file_size_);
  iovec parts[2] = {{const_cast<char*>(added.data()), added.size()},
                    {const_cast<char*>(log_closing.data()), log_closing.size()}};
  const std::size_t total = added.size() + log_closing.size();
  ssize_t wrote = ::pwritev(written_.fd(), parts, 2, at);
  int error = wrote < 0 ? errno : 0;
  if (wrote >= 0 && static_cast<std::size_t>(wrote) < total) {
    // A short write (the file size limit, the disk filling up): writing the
    // rest tells why, or finishes the job if the cause has passed.
    std::string rest = std::string(added) + std::string(log_closing);
    error = write_whole(written_.fd(), std::string_view(rest).substr(static_cast<std::size_t>(wrote)),
                        at + static_cast<off_t>(wrote));
  }
  if (error == 0 && ::fdatasync(written_.fd()) != 0) error = errno;
  if (error != 0) {
    if (::ftruncate(written_.fd(), static_cast<off_t>(file_size_)) == 0 &&
        write_whole(written_.fd(), log_closing, at) == 0) {
      ::fdatasync(written_.fd());
    }
    write_failed(error);
  }
  file_size_ += added.size();
}

std::string ProgressLog::keep_aside() const {
  // The copy lies beside the file: where the path given is a link, beside
  // the link's target, and named so.
  const std::string& shown = given_is_link_ ? file_path_ : path_;
  std::string suffix = ".unreadable";
  for (int number = 1;; ++number) {
    int error = second_name(file_path_, file_path_ + suffix);
    if (error == 0) return shown + suffix;
    if (error != EEXIST || number > 9999) {
      throw RunExit(exit_status::log_write,
                    fmt::format("Could not keep the unreadable progress log {} as {}: {}; it was left as it is.",
                                path_, shown + suffix, std::strerror(error)));
    }
    suffix = fmt::format(".unreadable.{}", number);
  }
}

std::vector<std::string_view> ProgressLog::pieces() const {
  return {before_keys_, keys_opening, keys_, "]", after_keys_};
}

std::string ProgressLog::text() const {
  std::string out;
  for (std::string_view piece : pieces()) out += piece;
  return out;
}

void ProgressLog::save() {
  try {
    written_ = replace_file_atomically(file_path_, pieces());
  } catch (const FileWriteError& error) {
    throw RunExit(exit_status::log_write,
                  fmt::format("Could not write the progress log {}: {}", path_, error.what()));
  }
  file_size_ = 0;
  for (std::string_view piece : pieces()) file_size_ += piece.size();
}

void ProgressLog::write_failed(int error) const {
  throw RunExit(exit_status::log_write,
                fmt::format("Could not write the progress log {}: {}", path_, std::strerror(error)));
}

}  // namespace lodestow
