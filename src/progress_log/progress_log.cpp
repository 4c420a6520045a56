#include "progress_log/progress_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/console_messages.h"
#include "base/file_path.h"
#include "base/stable_hash.h"
#include "base/run_exit.h"
#include "base/whole_write.h"
#include "progress_log/log_format.h"
#include "progress_log/log_json.h"
#include "progress_log/log_loader.h"
#include "progress_log/logged_keys.h"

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

// Gives file a second name beside it, file + ".unreadable" (numbered when
// taken); returns that name as shown (shown stands for file in messages).
std::string keep_file_aside(const std::string& file, const std::string& shown, const std::string& named) {
  std::string suffix = ".unreadable";
  for (int number = 1;; ++number) {
    int error = second_name(file, file + suffix);
    if (error == 0) return shown + suffix;
    if (error != EEXIST || number > 9999) {
      throw RunExit(exit_status::log_write,
                    fmt::format("Could not keep the unreadable {} as {}: {}; it was left as it is.", named,
                                shown + suffix, std::strerror(error)));
    }
    suffix = fmt::format(".unreadable.{}", number);
  }
}

}  // namespace

ProgressLog::ProgressLog(std::string path) : path_(std::move(path)), file_path_(real_file_path(path_)) {
  struct stat info {};
  given_is_link_ = ::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  reset();
}

void ProgressLog::reset() {
  before_keys_ = "{";
  loaded_ = OpenFile();
  keys_in_file_ = {};
  keys_added_.clear();
  after_keys_ = "}";
  key_count_ = 0;
  member_count_ = 1;
  may_repeat_ = false;
  posted_ = nullptr;
  digests_loaded_ = RowDigests::Loaded::absent;
}

void ProgressLog::lock(const std::vector<std::string>& kept) {
  lock_.emplace(file_path_, path_);
  append_record_.emplace(*lock_);
  remove_stale_temporaries(file_path_, kept);
  remove_stale_temporaries(digest_path(), kept);
}

ProgressLog::Loaded ProgressLog::load(PostedKeys* keys_out) {
  // O_NONBLOCK: a FIFO at the path must not hang the run; it is refused below.
  OpenFile file(::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      renew_epochs();
      return Loaded::absent;
    }
    cannot_read(path_, std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) cannot_read(path_, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) cannot_read(path_, std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) cannot_read(path_, "not a regular file");

  if (keys_out == nullptr) keys_out = &own_keys_;
  keys_out->clear();
  LoadedLog loaded;
  try {
    loaded = load_log(file.fd(), keys_out);
    const auto append_began = append_record_ ? append_record_->recorded_length() : std::nullopt;
    // An append torn by a power cut can also be unreadable: its pages reach
    // the disk in any order, so where the closing "]}" spans two of them the
    // "]" may stay while the page after it holds the append's first bytes.
    const bool torn = loaded.outcome == LoadedLog::Outcome::cut_short || loaded.outcome == LoadedLog::Outcome::unreadable;
    if (torn && append_began && *append_began >= log_closing.size()) {
      // Part of a batch may be in the file: keep the log as it was before
      // that batch's append, if the file holds exactly that much.
      const std::uint64_t keys_end = *append_began - log_closing.size();
      PostedKeys before_append;
      LoadedLog earlier = load_log(file.fd(), keys_out != nullptr ? &before_append : nullptr, keys_end);
      if (earlier.outcome == LoadedLog::Outcome::cut_short && earlier.after_keys == "}" &&
          earlier.before_keys.size() + keys_opening.size() + earlier.keys_length() == keys_end &&
          (loaded.outcome == LoadedLog::Outcome::unreadable || earlier.key_count < loaded.key_count)) {
        loaded = std::move(earlier);
        if (keys_out != nullptr) *keys_out = std::move(before_append);
      }
    }
  } catch (const std::system_error& error) {
    cannot_read(path_, std::strerror(error.code().value()));
  }
  keep_epochs_of_digest_file(loaded.outcome == LoadedLog::Outcome::unreadable);
  if (loaded.outcome == LoadedLog::Outcome::unreadable) {
    reset();
    return Loaded::unreadable;
  }
  before_keys_ = std::move(loaded.before_keys);
  keys_in_file_ = loaded.keys_in_file;
  keys_added_ = std::move(loaded.keys);
  loaded_ = std::move(file);
  written_ = OpenFile();
  after_keys_ = std::move(loaded.after_keys);
  key_count_ = loaded.key_count;
  member_count_ = loaded.member_count;
  // The digests of the log's entries, by place: records beyond them were
  // written for a batch the log never got.
  std::vector<DigestRecord> unplaced;
  digests_loaded_ = RowDigests::attach(digest_path(), *keys_out, digest_records_, unplaced);
  const std::vector<std::uint64_t> repeated = keys_out->sort();
  may_repeat_ = !repeated.empty();
  if (digests_loaded_ == RowDigests::Loaded::ok) {
    RowDigests::set_latest(digest_path(), key_count_, repeated, *keys_out);
    RowDigests::place_by_hash(unplaced, *keys_out);
  }
  digests_in_place_ = unplaced.empty();
  posted_ = keys_out;
  return loaded.outcome == LoadedLog::Outcome::ok ? Loaded::ok : Loaded::cut_short;
}

// A log that goes on keeps the epochs beside it; without them (a log of an
// earlier version, a digest file deleted or damaged) they count as zeros.
// A log that cannot be read sends as its first sends did: no digest held,
// the log's first epoch.
void ProgressLog::keep_epochs_of_digest_file(bool log_unreadable) {
  const std::optional<RowDigests::Heading> heading = RowDigests::heading(digest_path());
  log_epoch_ = heading ? heading->log_epoch : LogEpoch{};
  send_epoch_ = heading ? heading->send_epoch : LogEpoch{};
  if (log_unreadable) send_epoch_ = log_epoch_;
  digests_of_earlier_version_ = heading && heading->earlier_version;
}

void ProgressLog::renew_epochs() {
  log_epoch_ = new_log_epoch();
  send_epoch_ = log_epoch_;
}

void ProgressLog::renew_send_epoch() {
  if (!digest_file_.is_open()) return;
  const LogEpoch renewed = new_log_epoch();
  const std::string_view bytes(reinterpret_cast<const char*>(renewed.data()), renewed.size());
  int error = write_whole(digest_file_.fd(), bytes, static_cast<off_t>(send_epoch_offset));
  if (error == 0 && ::fdatasync(digest_file_.fd()) != 0) error = errno;
  if (error != 0) {
    stop_digests(std::strerror(error));
    return;
  }
  send_epoch_ = renewed;
}

void ProgressLog::append_key(std::string_view key) {
  if (key_count_ > 0) keys_added_ += ", ";
  append_log_string(keys_added_, key);
  ++key_count_;
}

std::optional<std::uint64_t> ProgressLog::digest_of(std::string_view key) const {
  const PostedKeys::Entry* entry = posted_ != nullptr ? posted_->find(key) : nullptr;
  if (entry == nullptr || entry->digest == 0) return std::nullopt;
  return entry->digest;
}

std::string ProgressLog::digest_path_shown() const { return (given_is_link_ ? file_path_ : path_) + ".rows"; }

namespace {

// The log's own spelling, unless it is a link: then the file it leads to.
std::string beside_log(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? real_file_path(path) : path;
}

}  // namespace

std::string ProgressLog::digest_path_for(const std::string& path) { return beside_log(path) + ".rows"; }

std::string ProgressLog::sends_path_shown() const { return (given_is_link_ ? file_path_ : path_) + ".sends"; }

std::string ProgressLog::sends_path_for(const std::string& path) { return beside_log(path) + ".sends"; }

std::string ProgressLog::keep_sends_aside() const {
  return keep_file_aside(sends_path(), sends_path_shown(), "record of sends " + sends_path_shown());
}

bool ProgressLog::sync_digests() const { return !digest_file_.is_open() || ::fdatasync(digest_file_.fd()) == 0; }

std::string ProgressLog::lock_path_for(const std::string& path) { return lock_path_of(beside_log(path)); }

void ProgressLog::record_batch(const std::vector<std::string>& keys, const VerboseLog& vlog,
                               const std::vector<std::uint64_t>& digests, bool digests_held_elsewhere) {
  vlog("saving processed to logfile");
  if (digest_file_.is_open()) append_digests(keys, digests, !digests_held_elsewhere);
  const std::size_t first_new_byte = keys_added_.size();
  for (const auto& key : keys) append_key(key);
  if (appends_in_place()) {
    append_to_file(first_new_byte);
  } else {
    save_log();
  }
  vlog("logged result data");
}

// One positioned write, so that a kill lands inside the kernel's copy and
// never between two writes of ours. Should the write fail or fall short
// (disk full, file size limit), the file is put back to its previous
// complete form where that can be done; where it cannot, it is cut short,
// and the next run recovers its complete keys.
void ProgressLog::append_to_file(std::size_t first_new_byte) {
  const std::string_view added = std::string_view(keys_added_).substr(first_new_byte);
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
    write_failed(std::strerror(error));
  }
  file_size_ += added.size();
  if (first_new_byte == 0) {
    // The file holds every key now.
    keys_in_file_.length += keys_added_.size();
    keys_added_.clear();
  }
}

// One write for the batch's records and a sync, before the log's append:
// the digest file then always holds at least the log's entries. On failure
// the file is cut back to its previous records.
void ProgressLog::append_digests(const std::vector<std::string>& keys, const std::vector<std::uint64_t>& digests,
                                 bool synced) {
  std::string records;
  records.reserve(keys.size() * digest_record_size);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    append_digest_record(records, {stable_hash(keys[i]), i < digests.size() ? digests[i] : 0});
  }
  int error = write_whole(digest_file_.fd(), records, static_cast<off_t>(digest_size_));
  if (error == 0 && synced && ::fdatasync(digest_file_.fd()) != 0) error = errno;
  if (error != 0) {
    if (::ftruncate(digest_file_.fd(), static_cast<off_t>(digest_size_)) == 0) ::fdatasync(digest_file_.fd());
    stop_digests(std::strerror(error));
    return;
  }
  digest_size_ += records.size();
}

// Digests only ever make a run send more: when they cannot be written (a
// full disk, a file size limit; the digest file is the larger of the two)
// the run goes on and the log is written as ever. The rest of the run
// appends none, so the file never holds records of a batch the log lacks
// beyond the last one it got.
void ProgressLog::stop_digests(const std::string& reason) {
  digest_file_ = OpenFile();
  print_error(fmt::format("Could not write the row digests {}: {}. The rows of this run are logged without them.",
                          digest_path_shown(), reason));
}

std::string ProgressLog::keep_aside() const {
  // The copy lies beside the file: where the path given is a link, beside
  // the link's target, and named so.
  return keep_file_aside(file_path_, given_is_link_ ? file_path_ : path_, "progress log " + path_);
}

std::string ProgressLog::keep_digests_aside() const {
  return keep_file_aside(digest_path(), digest_path_shown(), "row digests " + digest_path_shown());
}

std::string ProgressLog::text() const {
  std::string out = before_keys_;
  out += keys_opening;
  try {
    for_each_keys_block(keys_text(), [&](std::string_view block) { out += block; });
  } catch (const std::system_error& error) {
    cannot_read(path_, std::strerror(error.code().value()));
  }
  out += "]";
  out += after_keys_;
  return out;
}

void ProgressLog::save() {
  // The digests go first, so the digest file always holds at least the
  // log's entries.
  if (!reuse_digest_file() && rewrite_digests_and_keys()) return;
  save_log();
}

// A digest file read whole, each record in its key's place, for a log whose
// keys are each there once, is already what a rewrite would give, but for
// the records of a batch the log never got: those are cut off.
bool ProgressLog::reuse_digest_file() {
  if (may_repeat_ || !digests_in_place_ || digests_loaded_ != RowDigests::Loaded::ok ||
      digests_of_earlier_version_ || digest_records_ < key_count_) {
    return false;
  }
  OpenFile file(::open(digest_path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  const std::uint64_t size = digest_heading_size + std::uint64_t{key_count_} * digest_record_size;
  if (!file.is_open() || ::ftruncate(file.fd(), static_cast<off_t>(size)) != 0 || ::fdatasync(file.fd()) != 0) {
    return false;
  }
  digest_file_ = std::move(file);
  digest_size_ = size;
  return true;
}

// Writes the digest file whole, and with it, where a key may be in the log
// twice, the log with each key once. True when the log was written too.
bool ProgressLog::rewrite_digests_and_keys() {
  try {
    StagedFile digests(digest_path());
    std::optional<StagedFile> log;
    if (may_repeat_) {
      try {
        log.emplace(file_path_);
        log->write(before_keys_);
        log->write(keys_opening);
      } catch (const FileWriteError& error) {
        write_failed(error.what());
      }
    }
    const LoggedKeys rewritten =
        rewrite_logged_keys(keys_text(), key_count_, posted_, {log_epoch_, send_epoch_, false}, digests,
                            log ? &*log : nullptr);
    if (rewritten.log_error) write_failed(*rewritten.log_error);
    digest_file_ = digests.commit();
    digests_of_earlier_version_ = false;
    digest_size_ = digest_heading_size + rewritten.key_count * digest_record_size;
    if (!log) return false;
    try {
      log->write("]");
      log->write(after_keys_);
      written_whole(log->commit(), rewritten.keys_length);
    } catch (const FileWriteError& error) {
      write_failed(error.what());
    }
    key_count_ = rewritten.key_count;
    may_repeat_ = false;
    return true;
  } catch (const FileWriteError& error) {
    // The old file would not match the log written next: without it every
    // key counts as unchanged. Without the digest file written, the log
    // keeps its repeated keys until the next run.
    ::unlink(digest_path().c_str());
    stop_digests(error.what());
  } catch (const std::system_error& error) {
    cannot_read(path_, std::strerror(error.code().value()));
  }
  return false;
}

void ProgressLog::save_log() {
  const KeysText keys = keys_text();
  try {
    StagedFile staged(file_path_);
    staged.write(before_keys_);
    staged.write(keys_opening);
    for_each_keys_block(keys, [&](std::string_view block) { staged.write(block); });
    staged.write("]");
    staged.write(after_keys_);
    written_whole(staged.commit(), keys.length());
  } catch (const FileWriteError& error) {
    write_failed(error.what());
  } catch (const std::system_error& error) {
    cannot_read(path_, std::strerror(error.code().value()));
  }
}

// The log was just written whole as `file`, its keys text keys_length bytes
// long: from now on the keys are read from there.
void ProgressLog::written_whole(OpenFile file, std::uint64_t keys_length) {
  written_ = std::move(file);
  loaded_ = OpenFile();
  const std::uint64_t keys_from = before_keys_.size() + keys_opening.size();
  keys_in_file_ = {keys_from, keys_length};
  keys_added_.clear();
  file_size_ = keys_from + keys_length + 1 + after_keys_.size();
}

void ProgressLog::write_failed(const std::string& reason) const {
  throw RunExit(exit_status::log_write, fmt::format("Could not write the progress log {}: {}", path_, reason));
}

}  // namespace lodestow
