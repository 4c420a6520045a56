/*
 * Turns the text of a recorded trace into a list of operations on files, and replays such a list
 * into the folder it leaves. read_file_trace numbers the files from 0 up, and replay uses these
 * numbers as indexes into its table of contents, so operations must stay with the files count of
 * their own trace. A write or truncation changes bytes in apply_data alone. read_memory_file
 * stands apart: it reads the service's JSON lines and notes byte positions that can be compared
 * with an operation's memory_length.
 */
#include "crash_states/file_trace.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace lodestow::testing {
namespace {

// Two lower-case digits make one byte: "4b" gives 4 * 16 + 11 = 75, the letter K. Empty text gives
// an empty string.
std::string unhex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex text in the trace");
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  return out;
}

const char* kind_name(FileOp::Kind kind) {
  switch (kind) {
    case FileOp::Kind::create: return "create";
    case FileOp::Kind::trunc: return "ftruncate";
    case FileOp::Kind::write: return "write";
    case FileOp::Kind::fsync: return "fsync";
    case FileOp::Kind::fdatasync: return "fdatasync";
    case FileOp::Kind::dirsync: return "fsync(folder)";
    case FileOp::Kind::rename: return "rename";
    case FileOp::Kind::link: return "link";
    case FileOp::Kind::unlink: return "unlink";
  }
  return "?";
}

std::string shown_bytes(const std::string& bytes) {
  std::string out;
  for (char c : bytes.substr(0, 40)) {
    out += (c >= 32 && c < 127) ? std::string(1, c) : ".";
  }
  return bytes.size() > 40 ? out + "..." : out;
}

}  // namespace

std::string FileOp::describe() const {
  std::string out = std::string(kind_name(kind)) + " ";
  switch (kind) {
    case Kind::write:
      return out + name + " @" + std::to_string(offset) + " " + std::to_string(bytes.size()) + " bytes \"" +
             shown_bytes(bytes) + "\"";
    case Kind::trunc: return out + name + " to " + std::to_string(offset);
    case Kind::rename:
    case Kind::link: return out + name + " -> " + to;
    // A folder sync has no file name, so the text begun above, with its trailing space, is not
    // used.
    case Kind::dirsync: return kind_name(kind);
    default: return out + name;
  }
}

FileTrace read_file_trace(const std::string& text, std::uint64_t final_memory_length) {
  FileTrace trace;
  trace.final_memory_length = final_memory_length;
  std::unordered_map<std::uint64_t, int> identity;  // inode -> file
  std::map<int, std::string> name_of;               // the file's current name
  std::size_t run = 0;
  bool any_run = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::uint64_t memory = 0, inode = 0;
    std::string op;
    if (!(in >> memory >> op >> inode)) throw std::runtime_error("unreadable trace line: " + line.substr(0, 80));
    if (op == "run") {
      // The first run line leaves the number at 0; the second makes it 1.
      if (any_run) ++run;
      any_run = true;
      continue;
    }
    auto file_of = [&](std::uint64_t ino) {
      const auto found = identity.find(ino);
      if (found != identity.end()) return found->second;
      // A file the recording did not create: one that was there before it.
      const int id = static_cast<int>(trace.files++);
      identity[ino] = id;
      return id;
    };
    FileOp entry;
    entry.memory_length = memory;
    entry.run = run;
    if (op == "open") {
      std::string name, flags;
      in >> name >> flags;
      auto& seen = trace.open_flags[name];
      if (seen.find(flags) == std::string::npos) seen += (seen.empty() ? "" : " ") + flags;
      continue;
    }
    if (op == "unsupported") {
      std::string what;
      in >> what;
      trace.unsupported.push_back(what);
      continue;
    }
    if (op == "create") {
      entry.kind = FileOp::Kind::create;
      in >> entry.name;
      // A create takes a fresh number even when the inode is already in the map: the earlier file
      // is gone, and the new one must not share its contents in replay.
      entry.file = static_cast<int>(trace.files++);
      identity[inode] = entry.file;
      name_of[entry.file] = entry.name;
    } else if (op == "dirsync") {
      entry.kind = FileOp::Kind::dirsync;
    } else if (op == "rename" || op == "link") {
      entry.kind = op == "rename" ? FileOp::Kind::rename : FileOp::Kind::link;
      in >> entry.name >> entry.to;
      entry.file = file_of(inode);
      // Later writes and syncs carry only the inode, so the newest name is kept for them. An
      // unlink leaves it in place: a sync of a file already unlinked still shows the name it last
      // got.
      name_of[entry.file] = entry.to;
    } else if (op == "unlink") {
      entry.kind = FileOp::Kind::unlink;
      in >> entry.name;
      entry.file = file_of(inode);
    } else {
      entry.file = file_of(inode);
      // A file that was there before the recording has no known name until a rename or link gives
      // it one.
      entry.name = name_of.contains(entry.file) ? name_of[entry.file] : "?";
      if (op == "write") {
        entry.kind = FileOp::Kind::write;
        std::string hex;
        in >> entry.offset >> hex;
        entry.bytes = unhex(hex);
      } else if (op == "trunc") {
        entry.kind = FileOp::Kind::trunc;
        in >> entry.offset;
      } else if (op == "fsync") {
        entry.kind = FileOp::Kind::fsync;
      } else if (op == "fdatasync") {
        entry.kind = FileOp::Kind::fdatasync;
      } else {
        throw std::runtime_error("unknown operation in the trace: " + op);
      }
    }
    trace.ops.push_back(std::move(entry));
  }
  return trace;
}

void apply_data(std::string& content, const FileOp& op, std::size_t bytes) {
  if (op.kind == FileOp::Kind::trunc) {
    // The content may also grow here, with zeros in the added part. The bytes argument plays no
    // part in a truncation.
    content.resize(op.offset, '\0');
    return;
  }
  // A write past the end leaves zeros in the gap: 4 bytes at offset 10 on a content of 6 make it
  // 14 long, with zeros at 6 to 9. bytes may be less than op.bytes holds, which gives a write cut
  // short, but must not be more.
  const std::size_t end = op.offset + bytes;
  if (content.size() < end) content.resize(end, '\0');
  content.replace(op.offset, bytes, op.bytes, 0, bytes);
}

std::map<std::string, std::string> replay(const FileTrace& trace, std::size_t end) {
  std::map<std::string, int> entries;
  // Contents belong to file numbers and not to names, so a rename moves no bytes and two linked
  // names show the same content. end must not exceed the number of operations.
  std::vector<std::string> contents(trace.files);
  for (std::size_t i = 0; i < end; ++i) {
    const FileOp& op = trace.ops[i];
    switch (op.kind) {
      case FileOp::Kind::create: entries[op.name] = op.file; break;
      case FileOp::Kind::rename:
        entries.erase(op.name);
        // A file that had this name before loses it here, and its content reaches the folder only
        // through another name.
        entries[op.to] = op.file;
        break;
      case FileOp::Kind::link: entries[op.to] = op.file; break;
      case FileOp::Kind::unlink: entries.erase(op.name); break;
      case FileOp::Kind::write:
      case FileOp::Kind::trunc: apply_data(contents[static_cast<std::size_t>(op.file)], op, op.bytes.size()); break;
      default: break;
    }
  }
  std::map<std::string, std::string> folder;
  for (const auto& [name, file] : entries) folder[name] = contents[static_cast<std::size_t>(file)];
  return folder;
}

std::vector<AppliedBatch> read_memory_file(const std::string& text) {
  std::vector<AppliedBatch> applied;
  std::unordered_map<std::string, std::uint64_t> received;
  std::uint64_t at = 0;
  while (at < text.size()) {
    const auto newline = text.find('\n', at);
    if (newline == std::string::npos) break;  // a line still being written
    const std::string line = text.substr(at, newline - at);
    at = newline + 1;
    const auto parsed = nlohmann::json::parse(line);
    if (parsed.contains("received")) {
      // try_emplace keeps the first position when the same key is received again.
      received.try_emplace(parsed["received"].get<std::string>(), at);
      continue;
    }
    AppliedBatch batch;
    batch.line = line;
    batch.end = at;
    const std::string key = parsed["idempotency_key"].get<std::string>();
    // A batch with no received line before it counts as received where its own line ends.
    batch.received = received.contains(key) ? received[key] : at;
    const std::string data_key = parsed["data_key"].get<std::string>();
    for (const auto& item : parsed["items"]) batch.keys.push_back(item[data_key].get<std::string>());
    applied.push_back(std::move(batch));
  }
  return applied;
}

}  // namespace lodestow::testing
