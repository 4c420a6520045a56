#pragma once
// Turns nlohmann-json's SAX events for a whole log into the log's parts.
// Members other than posted_keys are written out in the log's style as they
// stream past; each key goes straight into the key set and the keys' text.
#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "progress_log/posted_keys.h"
#include "progress_log/log_loader.h"

namespace lodestow {

class LogBuilder {
 public:
  using json = nlohmann::json;

  explicit LogBuilder(PostedKeys* keys_out) : keys_out_(keys_out) {}

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value);
  bool number_unsigned(json::number_unsigned_t value);
  bool number_float(json::number_float_t, const json::string_t& text) { return scalar(text); }
  bool binary(json::binary_t&) { return refuse(); }
  bool string(json::string_t& value);
  bool start_object(std::size_t);
  bool key(json::string_t& name);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The object was read whole and is a log.
  bool complete() const {
    return ended_ && refused_ == false && keys_member != npos && keys_closed_ && !keys_invalid_;
  }

  // Reading stopped inside posted_keys' list or just after it, with no member after it.
  bool stopped_in_keys() const {
    return !refused_ && !keys_invalid_ && !ended_ && keys_member != npos && current_ == keys_member &&
           open_.empty();
  }
  bool keys_closed() const { return keys_closed_; }

  LoadedLog parts() &&;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t keys_member = npos;

 private:
  struct Member {
    std::string name;
    std::string text;
  };
  struct Open {
    bool is_object;
    bool first;
  };

  std::string& out() { return members_[current_].text; }

  bool refuse() {
    refused_ = true;
    return false;
  }

  bool value_starts();
  bool open_container(char bracket);
  bool close_container(char bracket);
  bool scalar(std::string_view text);
  bool begin_member(const std::string& name);
  void keys_turn_invalid();
  void add_key(std::string_view key);

  PostedKeys* keys_out_;
  bool started_ = false;
  bool ended_ = false;
  bool refused_ = false;
  bool in_keys_ = false;
  bool keys_closed_ = false;
  bool keys_invalid_ = false;  // the latest posted_keys is not a list of strings
  std::deque<Member> members_;
  std::unordered_map<std::string, std::size_t> member_index_;
  std::size_t current_ = npos;
  std::vector<Open> open_;  // containers open inside the current member's value
  std::string keys_;
  std::size_t key_count_ = 0;
};

}  // namespace lodestow
