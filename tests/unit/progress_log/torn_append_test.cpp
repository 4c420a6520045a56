// An append writes a batch's keys over the log's closing "]}" in one write;
// a kill can stop that write after any number of its bytes. Each such state
// must load as a log cut short, never as an unreadable one (which would set
// every key aside and send every row again).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress_log/log_json.h"
#include "progress_log/progress_log.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const VerboseLog quiet(false);

struct WrittenAppend {
  std::string before;                // the log before the append
  std::string appended;              // what the append wrote, from the old "]}" on
  std::string record;                // the lock file's content after the append
  std::vector<std::string> old_keys;
  std::vector<std::size_t> key_ends;  // where each new key's closing quote ends, in `appended`
};

WrittenAppend write_append(const std::string& path, const std::vector<std::string>& old_keys,
                           const std::vector<std::string>& new_keys) {
  WrittenAppend written{{}, {}, {}, old_keys, {}};
  ProgressLog writer(path);
  writer.lock();
  writer.save();
  if (!old_keys.empty()) writer.record_batch(old_keys, quiet);
  written.before = read_file(path);
  writer.record_batch(new_keys, quiet);
  written.appended = read_file(path).substr(written.before.size() - 2);
  written.record = read_file(path + ".lock");
  std::size_t at = 0;
  for (std::size_t i = 0; i < new_keys.size(); ++i) {
    std::string rendered;
    append_log_string(rendered, new_keys[i]);
    at += (i > 0 || !old_keys.empty() ? 2 : 0) + rendered.size();
    written.key_ends.push_back(at);
  }
  return written;
}

// The first k bytes of the append over the old "]}", and what of "]}" they did not cover.
std::string torn_at(const WrittenAppend& w, std::size_t k) {
  const std::size_t old_tail = w.before.size() - 2;
  std::string bytes = w.before.substr(0, old_tail) + w.appended.substr(0, k);
  if (k < 2) bytes += w.before.substr(old_tail + k);
  return bytes;
}

TEST(ProgressLogTornAppend, EveryPartOfAFirstOrLaterAppendLoadsAsACut) {
  const std::vector<std::string> new_keys = {"K3", "caf\xC3\xA9", "q\"uote", "K6"};
  for (bool later : {false, true}) {
    for (bool with_record : {false, true}) {
      TempDir dir;
      const std::string path = dir.file("rows.csv.log");
      const WrittenAppend w = write_append(path, later ? std::vector<std::string>{"K1", "K2"}
                                                       : std::vector<std::string>{},
                                           new_keys);
      for (std::size_t k = 1; k < w.appended.size(); ++k) {
        const std::string where = std::string(later ? "later" : "first") + " append" +
                                  (with_record ? " with" : " without") + " the record, torn after " +
                                  std::to_string(k) + " bytes";
        write_file(path, torn_at(w, k));
        write_file(path + ".lock", with_record ? w.record : "");
        // With the record the log goes back to where the append began;
        // without it, every complete key stays.
        std::vector<std::string> expected = w.old_keys;
        for (std::size_t i = 0; i < new_keys.size() && !with_record; ++i) {
          if (w.key_ends[i] <= k) expected.push_back(new_keys[i]);
        }
        ProgressLog log(path);
        log.lock();
        KeySet keys;
        ASSERT_EQ(log.load(&keys), ProgressLog::Loaded::cut_short) << where;
        const auto text = nlohmann::json::parse(log.text());
        std::vector<std::string> listed;
        for (const auto& key : text["posted_keys"]) listed.push_back(key);
        EXPECT_EQ(listed, expected) << where;
        EXPECT_EQ(keys.size(), expected.size()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace lodestow
