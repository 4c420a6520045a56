/*
 * Holds the log as ready-made text in three strings and writes it out by joining them around the
 * fixed opening and closing of the key array. load() fills the strings from an existing file,
 * append_key() extends only the middle one, and save() hands all the pieces over for an atomic
 * replacement. Keys serialized once are therefore not serialized again for later batches.
 */
#include "upload/progress_log.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service/run_exit.h"
#include "upload/atomic_file.h"
#include "upload/log_json.h"

namespace lodestow {
namespace {

constexpr std::string_view keys_opening = "\"posted_keys\": [";

bool read_whole_file(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  content = std::move(buffer).str();
  return true;
}

bool is_valid_log(const nlohmann::ordered_json& log) {
  if (!log.is_object()) return false;
  auto keys = log.find("posted_keys");
  if (keys == log.end() || !keys->is_array()) return false;
  for (const auto& key : *keys) {
    if (!key.is_string()) return false;
  }
  return true;
}

}  // namespace

ProgressLog::ProgressLog(std::string path) : path_(std::move(path)) { reset(); }

void ProgressLog::reset() {
  before_keys_ = "{";
  keys_.clear();
  after_keys_ = "}";
  key_count_ = 0;
  member_count_ = 1;
}

ProgressLog::Loaded ProgressLog::load(KeySet* keys_out) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    // Only a path that does not exist is absent; other failures, such as a denied permission, must
    // not pass for a first run.
    return (errno == ENOENT || errno == ENOTDIR) ? Loaded::absent : Loaded::unreadable;
  }
  std::string content;
  if (!read_whole_file(path_, content)) return Loaded::unreadable;
  auto log = nlohmann::ordered_json::parse(content, nullptr, /*allow_exceptions=*/false);
  // A syntax error yields a discarded value, which is no object and so fails here too. Up to this
  // point neither the log in memory nor keys_out has been touched.
  if (!is_valid_log(log)) return Loaded::unreadable;

  reset();
  after_keys_.clear();  // closed again after the last member
  // Members go to before_keys_ with a comma after each, until posted_keys is met, then to
  // after_keys_ with a comma before each. For members a, posted_keys, b, the commas thus stand on
  // both sides of the key array and none is left over.
  std::string* side = &before_keys_;
  for (const auto& [name, value] : log.items()) {
    if (name == "posted_keys") {
      if (keys_out != nullptr) keys_out->reserve(value.size());
      for (const auto& key : value) {
        append_key(key.get_ref<const std::string&>());
        if (keys_out != nullptr) keys_out->insert(key.get_ref<const std::string&>());
      }
      side = &after_keys_;
      continue;
    }
    if (side == &after_keys_) after_keys_ += ", ";
    append_log_string(*side, name);
    *side += ": ";
    append_log_json(*side, value);
    if (side == &before_keys_) before_keys_ += ", ";
  }
  after_keys_ += "}";
  member_count_ = log.size();
  return Loaded::ok;
}

void ProgressLog::append_key(std::string_view key) {
  if (key_count_ > 0) keys_ += ", ";
  append_log_string(keys_, key);
  ++key_count_;
}

void ProgressLog::record_batch(const std::vector<std::string>& keys, const VerboseLog& vlog) {
  vlog("saving processed to logfile");
  // The keys join the log in memory first, as save() writes only what is there; if it throws, they
  // stay in memory.
  for (const auto& key : keys) append_key(key);
  save();
  vlog("logged result data");
}

std::vector<std::string_view> ProgressLog::pieces() const {
  // These views point into the members, so they hold only until the next change to the log.
  return {before_keys_, keys_opening, keys_, "]", after_keys_};
}

std::string ProgressLog::text() const {
  std::string out;
  for (std::string_view piece : pieces()) out += piece;
  return out;
}

void ProgressLog::save() const {
  try {
    replace_file_atomically(path_, pieces());
  } catch (const FileWriteError& error) {
    throw RunExit(exit_status::log_write,
                  fmt::format("Could not write the progress log {}: {}", path_, error.what()));
  }
}

}  // namespace lodestow
