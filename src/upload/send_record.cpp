#include "upload/send_record.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <string_view>
#include <unordered_set>

#include "base/run_exit.h"
#include "base/stable_hash.h"
#include "base/whole_write.h"
#include "progress_log/log_file_reading.h"
#include "upload/idempotency_key.h"

namespace lodestow {
namespace {

constexpr std::string_view mark = "lodestow sends 1\n";
constexpr std::size_t key_size = 32;
// Past this size a record with nothing unsettled is cut back.
constexpr std::uint64_t clear_past = std::uint64_t{64} << 20;

void put(std::string& out, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
}

// Reads through bytes, refusing to step past their end.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
  bool word(std::uint64_t& out) {
    if (bytes.size() - at < 8) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += 8;
    return true;
  }
  bool text(std::size_t size, std::string_view& out) {
    if (bytes.size() - at < size) return false;
    out = bytes.substr(at, size);
    at += size;
    return true;
  }
};

std::uint64_t hash_of(std::string_view head, std::string_view body) {
  StableHasher hasher;
  hasher.add(head);
  hasher.add(body);
  return hasher.value();
}

// A send's bytes, without the body.
std::string head_of(const BatchPart& part) {
  std::string head = part.idempotency_key;
  put(head, part.batch);
  put(head, part.whole ? 1 : 0);
  put(head, part.range_begin);
  put(head, part.range_end);
  put(head, part.rows.size());
  for (const PartRow& row : part.rows) {
    put(head, row.row);
    put(head, row.line);
    put(head, row.record.offset);
    put(head, row.record.bytes);
    put(head, row.item_begin);
    put(head, row.item_end);
    put(head, row.digest);
    put(head, row.key.size());
    head += row.key;
  }
  return head;
}

// A send's bytes back into a part, all but its body; false when they do
// not make one. head_size: where its body begins.
bool parse_send(std::string_view bytes, BatchPart& part, std::size_t& head_size) {
  Reader in{bytes};
  std::string_view key;
  std::uint64_t batch = 0, whole = 0, begin = 0, end = 0, rows = 0;
  if (!in.text(key_size, key) || !in.word(batch) || !in.word(whole) || !in.word(begin) || !in.word(end) ||
      !in.word(rows) || rows > bytes.size() / 64) {
    return false;
  }
  part.idempotency_key = std::string(key);
  part.batch = batch;
  part.whole = whole != 0;
  part.range_begin = begin;
  part.range_end = end;
  part.rows.resize(rows);
  for (PartRow& row : part.rows) {
    std::uint64_t record_bytes = 0, item_begin = 0, item_end = 0, key_length = 0;
    std::string_view row_key;
    if (!in.word(row.row) || !in.word(row.line) || !in.word(row.record.offset) || !in.word(record_bytes) ||
        !in.word(item_begin) || !in.word(item_end) || !in.word(row.digest) || !in.word(key_length) ||
        !in.text(key_length, row_key)) {
      return false;
    }
    row.record.bytes = record_bytes;
    row.item_begin = item_begin;
    row.item_end = item_end;
    row.key = std::string(row_key);
  }
  head_size = in.at;
  const std::size_t body_size = bytes.size() - head_size;
  for (const PartRow& row : part.rows) {
    if (row.item_begin > row.item_end || row.item_end > body_size) return false;
  }
  return !part.rows.empty();
}

}  // namespace

SendRecord::Loaded SendRecord::load() {
  sends_.clear();
  OpenFile file(::open(log_.sends_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return errno == ENOENT ? Loaded::absent : Loaded::damaged;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return Loaded::damaged;
  std::string bytes;
  try {
    bytes = read_prefix(file.fd(), static_cast<std::uint64_t>(info.st_size));
  } catch (const std::system_error&) {
    return Loaded::damaged;
  }
  if (!std::string_view(bytes).starts_with(mark)) return bytes.empty() ? Loaded::absent : Loaded::damaged;
  Reader in{bytes, mark.size()};
  whole_ = mark.size();
  std::unordered_set<std::string> open;
  while (in.at < bytes.size()) {
    const char tag = bytes[in.at++];
    std::string_view key;
    if (tag == 'T' || tag == 'R') {
      if (!in.text(key_size, key)) break;
      whole_ = in.at;
      if (open.erase(std::string(key)) == 0) continue;
      for (Send& send : sends_) {
        if (send.key != key) continue;
        send.settled = true;
        send.refused = tag == 'R';
      }
      continue;
    }
    std::uint64_t length = 0, hash = 0;
    std::string_view send_bytes;
    if (tag != 'S' || !in.word(length) || !in.text(length, send_bytes) || !in.word(hash)) break;
    BatchPart part;
    std::size_t head_size = 0;
    if (!parse_send(send_bytes, part, head_size) ||
        hash_of(send_bytes.substr(0, head_size), send_bytes.substr(head_size)) != hash) {
      break;
    }
    Send send;
    send.key = part.idempotency_key;
    send.offset = in.at - 8 - length;
    send.length = length;
    for (const PartRow& row : part.rows) send.digests.emplace_back(row.key, row.digest);
    open.insert(send.key);
    sends_.push_back(std::move(send));
    whole_ = in.at;
  }
  unsettled_ = open.size();
  return Loaded::ok;
}

void SendRecord::count_settled(PostedKeys& keys) const {
  for (const Send& send : sends_) {
    if (!send.settled || send.refused) continue;
    for (const auto& [key, digest] : send.digests) {
      if (keys.find(key) != nullptr) keys.set_digest(fingerprint_of(key).high, digest);
    }
  }
}

void SendRecord::count_unsettled(PostedKeys& keys) {
  // A send whose every row the log holds with the digest it was sent with,
  // or with none (its digests could not be written), was taken: the run
  // stopped before its settlement mark. A row is sent only when the log
  // lacks it as it is, and a key the log holds without a digest counts as
  // unchanged, so such entries are this send's.
  for (Send& send : sends_) {
    if (send.settled) continue;
    bool taken = true;
    for (const auto& [key, digest] : send.digests) {
      const PostedKeys::Entry* held = keys.find(key);
      if (held == nullptr || (held->digest != digest && held->digest != 0)) {
        taken = false;
        break;
      }
    }
    if (taken) {
      // Its digests may be what the digest file lost.
      for (const auto& [key, digest] : send.digests) keys.set_digest(fingerprint_of(key).high, digest);
      send.settled = true;
      if (unsettled_ > 0) --unsettled_;
    }
  }
  std::vector<const std::string*> added;
  for (Send& send : sends_) {
    if (send.settled) continue;
    send.logged.assign(send.digests.size(), false);
    for (std::size_t i = 0; i < send.digests.size(); ++i) {
      const auto& [key, digest] = send.digests[i];
      const PostedKeys::Entry* held = keys.find(key);
      // Held: the log's entry takes the digest sent (the service may hold
      // that value), and the repeat, when taken, lists it no second time.
      if (held == nullptr) {
        added.push_back(&key);
      } else {
        send.logged[i] = true;
      }
    }
  }
  if (!added.empty()) {
    for (const std::string* key : added) keys.add(*key);
    keys.sort();
  }
  // In the order sent: a later send of a key holds its later value.
  for (const Send& send : sends_) {
    if (send.settled) continue;
    for (const auto& [key, digest] : send.digests) keys.set_digest(fingerprint_of(key).high, digest);
  }
}

std::vector<BatchPart> SendRecord::unsettled() const {
  std::vector<BatchPart> parts;
  OpenFile file(::open(log_.sends_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  for (const Send& send : sends_) {
    if (send.settled) continue;
    std::string bytes(send.length, '\0');
    if (!file.is_open() || ::pread(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(send.offset)) !=
                               static_cast<ssize_t>(bytes.size())) {
      throw RunExit(exit_status::log_write,
                    fmt::format("Could not read the record of sends {}: {}.", log_.sends_path_shown(),
                                std::strerror(errno)));
    }
    BatchPart part;
    std::size_t head_size = 0;
    parse_send(bytes, part, head_size);
    part.body = bytes.substr(head_size);
    for (std::size_t i = 0; i < part.rows.size() && i < send.logged.size(); ++i) part.rows[i].logged = send.logged[i];
    parts.push_back(std::move(part));
  }
  return parts;
}

void SendRecord::open_for_writing() {
  if (file_.is_open()) return;
  file_ = OpenFile(::open(log_.sends_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
  struct stat info {};
  if (!file_.is_open() || ::fstat(file_.fd(), &info) != 0) {
    throw RunExit(exit_status::log_write, fmt::format("Could not write the record of sends {}: {}.",
                                                      log_.sends_path_shown(), std::strerror(errno)));
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  // Bytes after the last whole record were being written when a run
  // stopped: records go on from there.
  if (whole_ >= mark.size() && whole_ < size_ && ::ftruncate(file_.fd(), static_cast<off_t>(whole_)) == 0) {
    size_ = whole_;
  }
  if (size_ < mark.size()) {
    size_ = 0;
    write_or_fail(mark);
    // The file is new: its name must survive a power cut too.
    sync_folder_of(log_.sends_path());
  }
}

// The pieces written one after the other and a sync; on failure the file
// is cut back and the run stops.
void SendRecord::write_or_fail(std::string_view head, std::string_view body, std::string_view tail) {
  int error = write_whole(file_.fd(), head, static_cast<off_t>(size_));
  if (error == 0 && !body.empty()) error = write_whole(file_.fd(), body, static_cast<off_t>(size_ + head.size()));
  if (error == 0 && !tail.empty()) {
    error = write_whole(file_.fd(), tail, static_cast<off_t>(size_ + head.size() + body.size()));
  }
  if (error == 0 && ::fdatasync(file_.fd()) != 0) error = errno;
  if (error != 0) {
    if (::ftruncate(file_.fd(), static_cast<off_t>(size_)) == 0) ::fdatasync(file_.fd());
    throw RunExit(exit_status::log_write, fmt::format("Could not write the record of sends {}: {}.",
                                                      log_.sends_path_shown(), std::strerror(error)));
  }
  size_ += head.size() + body.size() + tail.size();
}

void SendRecord::record(BatchPart& part) {
  open_for_writing();
  part.idempotency_key = new_idempotency_key();
  const std::string head = head_of(part);
  std::string framed = "S";
  put(framed, head.size() + part.body.size());
  framed += head;
  std::string tail;
  put(tail, hash_of(head, part.body));
  // The body is written from where it lies, with no copy of its bytes.
  write_or_fail(framed, part.body, tail);
  ++unsettled_;
}

void SendRecord::settle(const std::string& key, Settled how) {
  if (!file_.is_open()) open_for_writing();
  // Unsynced: a mark lost repeats the send with its key (a refused one is
  // refused again).
  const std::string mark_bytes = (how == Settled::taken ? "T" : "R") + key;
  if (write_whole(file_.fd(), mark_bytes, static_cast<off_t>(size_)) == 0) size_ += mark_bytes.size();
  if (unsettled_ > 0) --unsettled_;
}

void SendRecord::clear_when_idle(bool at_end) {
  if (unsettled_ > 0 || !file_.is_open() || size_ <= mark.size() || (!at_end && size_ < clear_past)) return;
  if (!log_.sync_digests()) return;
  if (::ftruncate(file_.fd(), static_cast<off_t>(mark.size())) == 0) size_ = mark.size();
}

}  // namespace lodestow
