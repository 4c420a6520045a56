#include "progress_log/log_builder.h"

#include <fmt/format.h>

#include "progress_log/log_json.h"

namespace lodestow {

bool LogBuilder::number_integer(json::number_integer_t value) { return scalar(fmt::format_int(value).str()); }
bool LogBuilder::number_unsigned(json::number_unsigned_t value) { return scalar(fmt::format_int(value).str()); }

bool LogBuilder::string(json::string_t& value) {
  if (in_keys_) {
    add_key(value);
    return true;
  }
  if (!value_starts()) return false;
  append_log_string(out(), value);
  return true;
}

bool LogBuilder::start_object(std::size_t) {
  if (!started_) {
    started_ = true;
    return true;
  }
  return open_container('{');
}

bool LogBuilder::key(json::string_t& name) {
  if (open_.empty()) return begin_member(name);
  Open& top = open_.back();
  if (!top.first) out() += ", ";
  top.first = false;
  append_log_string(out(), name);
  out() += ": ";
  return true;
}

bool LogBuilder::end_object() {
  if (open_.empty()) {
    ended_ = true;
    return true;
  }
  return close_container('}');
}

bool LogBuilder::start_array(std::size_t) {
  if (started_ && open_.empty() && current_ == keys_member && !in_keys_ && !keys_closed_) {
    in_keys_ = true;
    return true;
  }
  return open_container('[');
}

bool LogBuilder::end_array() {
  if (in_keys_) {
    in_keys_ = false;
    keys_closed_ = true;
    return true;
  }
  return close_container(']');
}

LoadedLog LogBuilder::parts() && {
  LoadedLog log;
  log.before_keys = "{";
  log.after_keys.clear();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i == keys_member) continue;
    std::string& side = i < keys_member ? log.before_keys : log.after_keys;
    if (i > keys_member) side += ", ";
    append_log_string(side, members_[i].name);
    side += ": ";
    side += members_[i].text;
    if (i < keys_member) side += ", ";
  }
  log.after_keys += "}";
  log.keys = std::move(keys_);
  log.key_count = key_count_;
  log.member_count = members_.size();
  return log;
}

// A value other than a key begins: the log itself must be an object, and
// posted_keys must be an array of strings. A posted_keys that is not is
// read on as any other value, since a later member of the same name
// replaces it (as in a whole-document parse); the log loads only when the
// last posted_keys is a list of strings.
bool LogBuilder::value_starts() {
  if (!started_) return refuse();
  if (in_keys_) keys_turn_invalid();
  if (open_.empty()) {
    if (current_ == keys_member) keys_invalid_ = true;
    return true;
  }
  Open& top = open_.back();
  if (!top.is_object) {
    if (!top.first) out() += ", ";
    top.first = false;
  }
  return true;
}

// An object or array inside a member's value.
bool LogBuilder::open_container(char bracket) {
  if (!value_starts()) return false;
  out().push_back(bracket);
  open_.push_back({bracket == '{', true});
  return true;
}

bool LogBuilder::close_container(char bracket) {
  out().push_back(bracket);
  open_.pop_back();
  return true;
}

bool LogBuilder::scalar(std::string_view text) {
  if (!value_starts()) return false;
  out() += text;
  return true;
}

// A member of the log. A name seen before takes the later value in the
// earlier place, as a whole-document parse does.
bool LogBuilder::begin_member(const std::string& name) {
  auto [found, added] = member_index_.try_emplace(name, members_.size());
  if (added) members_.push_back({name, {}});
  current_ = found->second;
  if (name == "posted_keys") {
    keys_member = current_;
    keys_.clear();
    key_count_ = 0;
    keys_closed_ = false;
    keys_invalid_ = false;
    members_[current_].text.clear();
    if (keys_out_ != nullptr) keys_out_->clear();
  } else {
    members_[current_].text.clear();
  }
  return true;
}

// An element of posted_keys' list that is not a string: the list so far
// becomes the member's plain text, and its keys are dropped.
void LogBuilder::keys_turn_invalid() {
  in_keys_ = false;
  keys_invalid_ = true;
  keys_.clear();
  key_count_ = 0;
  if (keys_out_ != nullptr) keys_out_->clear();
  out() += "[";
  open_.push_back({false, true});
}

void LogBuilder::add_key(std::string_view key) {
  if (key_count_ > 0) keys_ += ", ";
  append_log_string(keys_, key);
  ++key_count_;
  if (keys_out_ != nullptr) keys_out_->add(key);
}

}  // namespace lodestow
