#include "progress_log/progress_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/run_exit.h"
#include "support/sandbox.h"
#include "progress_log/log_json.h"
#include "progress_log/log_lock.h"

namespace lodestow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const VerboseLog quiet(false);

struct Load {
  ProgressLog::Loaded outcome;
  std::vector<std::string> keys;  // as text() lists them
  std::size_t in_set;
  std::string text;
};

Load load_text(const std::string& path, const std::string& bytes) {
  write_file(path, bytes);
  ProgressLog log(path);
  PostedKeys keys;
  Load result{log.load(&keys), {}, keys.size(), log.text()};
  auto listed = nlohmann::json::parse(result.text)["posted_keys"];
  for (const auto& key : listed) result.keys.push_back(key.get<std::string>());
  return result;
}

std::string rendered(const std::string& key) {
  std::string out;
  append_log_string(out, key);
  return out;
}

// A log written by the program: two batches, the second with keys that
// need escapes. Every cut inside the second batch's append must give back
// exactly the keys that are whole before the cut.
TEST(ProgressLogLoad, EveryCutInsideTheLastAppendKeepsExactlyTheCompleteKeys) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  const std::vector<std::string> first = {"K0000000001", "K0000000002"};
  const std::vector<std::string> second = {"caf\xC3\xA9", "q\"uote\\", "\xF0\x9F\x98\x80", "K0000000003"};
  ProgressLog writer(path);
  writer.save();
  writer.record_batch(first, quiet);
  const std::size_t append_at = read_file(path).size() - 2;
  writer.record_batch(second, quiet);
  const std::string whole = read_file(path);
  ASSERT_EQ(whole, writer.text());

  // Where each key of the second batch ends in the file.
  std::vector<std::size_t> key_ends;
  std::size_t at = append_at;
  for (const auto& key : second) {
    at += 2 + rendered(key).size();
    key_ends.push_back(at);
  }
  const std::string cut_path = dir.file("cut.log");
  for (std::size_t cut = append_at; cut < whole.size(); ++cut) {
    Load loaded = load_text(cut_path, whole.substr(0, cut));
    std::vector<std::string> expected = first;
    for (std::size_t i = 0; i < second.size(); ++i) {
      if (key_ends[i] <= cut) expected.push_back(second[i]);
    }
    ASSERT_EQ(loaded.outcome, ProgressLog::Loaded::cut_short) << "cut at " << cut;
    EXPECT_EQ(loaded.keys, expected) << "cut at " << cut;
    EXPECT_EQ(loaded.in_set, expected.size()) << "cut at " << cut;
  }
  Load complete = load_text(cut_path, whole);
  EXPECT_EQ(complete.outcome, ProgressLog::Loaded::ok);
  EXPECT_EQ(complete.text, whole);
}

// With the lock file's record of where the last append began, a cut inside
// that append drops the whole batch, so the next run sends it again as the
// same request; without the record (or when it does not fit the file) every
// complete key stays.
TEST(ProgressLogLoad, ACutAppendIsDroppedWholeWhenTheLockFileSaysWhereItBegan) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  std::size_t batch_start = 0;
  {
    ProgressLog writer(path);
    writer.lock();
    writer.save();
    writer.record_batch({"K1", "K2"}, quiet);
    batch_start = read_file(path).size();
    writer.record_batch({"K3", "K4", "K5"}, quiet);
  }
  const std::string whole = read_file(path);
  const std::string cut = whole.substr(0, whole.size() - 6);  // inside K5: K3 and K4 are complete
  for (bool with_record : {true, false}) {
    write_file(path, cut);
    if (!with_record) write_file(path + ".lock", "");
    ProgressLog log(path);
    log.lock();
    PostedKeys keys;
    EXPECT_EQ(log.load(&keys), ProgressLog::Loaded::cut_short);
    if (with_record) {
      EXPECT_EQ(log.text(), "{\"posted_keys\": [\"K1\", \"K2\"]}");
      EXPECT_EQ(log.text().size(), batch_start);
      EXPECT_EQ(keys.size(), 2u);
    } else {
      EXPECT_EQ(log.key_count(), 4u);
      EXPECT_EQ(keys.size(), 4u);
    }
  }
}

// An append writes a batch's keys over the log's closing "]}" in one write;
// a kill can stop that write after any number of its bytes. Each such state
// must load as a log cut short, never as an unreadable one (which would set
// every key aside and send every row again).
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
    at += (i > 0 || !old_keys.empty() ? 2 : 0) + rendered(new_keys[i]).size();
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
        PostedKeys keys;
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

// A power cut can keep an append's pages out of order: where the old "]}"
// spans two pages, the page of the "]" may keep it while the next holds the
// append's bytes (cut to the old length, or grown to the new one). Such a
// file is no log; with the append record it loads as the log before the
// append, like a cut one, and without it, it stays unreadable.
TEST(ProgressLogTornAppend, PagesOutOfOrderLoadAsTheLogBeforeTheAppend) {
  for (bool later : {false, true}) {
    for (bool grown : {false, true}) {
      for (bool with_record : {false, true}) {
        TempDir dir;
        const std::string path = dir.file("rows.csv.log");
        const WrittenAppend w = write_append(
            path, later ? std::vector<std::string>{"K1", "K2"} : std::vector<std::string>{}, {"K3", "K4"});
        const std::string where = std::string(later ? "later" : "first") + " append, " +
                                  (grown ? "grown" : "at the old length") + (with_record ? ", with" : ", without") +
                                  " the record";
        const std::size_t old_tail = w.before.size() - 2;
        write_file(path, w.before.substr(0, old_tail + 1) + w.appended.substr(1, grown ? std::string::npos : 1));
        write_file(path + ".lock", with_record ? w.record : "");
        ProgressLog log(path);
        log.lock();
        PostedKeys keys;
        if (!with_record) {
          EXPECT_EQ(log.load(&keys), ProgressLog::Loaded::unreadable) << where;
          continue;
        }
        ASSERT_EQ(log.load(&keys), ProgressLog::Loaded::cut_short) << where;
        std::vector<std::string> listed;
        const auto text = nlohmann::json::parse(log.text());
        for (const auto& key : text["posted_keys"]) listed.push_back(key);
        EXPECT_EQ(listed, w.old_keys) << where;
      }
    }
  }
}

TEST(ProgressLogLoad, ShapesAroundTheCutAndTheEnd) {
  struct Case {
    std::string bytes;
    ProgressLog::Loaded outcome;
    std::size_t keys;
  };
  using L = ProgressLog::Loaded;
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      // No writer of ours leaves a file without content.
      {"", L::unreadable, 0},
      {"{", L::cut_short, 0},
      {"{\"posted_ke", L::cut_short, 0},
      {"{\"posted_keys\": [", L::cut_short, 0},
      {"{\"posted_keys\": [\"A\", \"B\"]", L::cut_short, 2},
      {"{\"note\": 1.50, \"posted_keys\": [\"A\", \"B", L::cut_short, 1},
      {"{\"posted_keys\": [\"caf\\u00e9\", \"B\\u00", L::cut_short, 1},
      // A NUL tail is where the file was cut; NUL anywhere else is refused.
      {"{\"posted_keys\": [\"A\", \"B\"]}" + nul + nul, L::cut_short, 2},
      {"{\"posted_keys\": [\"A\", \"B" + nul, L::cut_short, 1},
      {nul + nul + nul, L::unreadable, 0},
      {"{" + nul, L::cut_short, 0},
      {"{\"posted_keys\": [\"A\"]}" + nul + "x", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\"" + nul + ", \"B\"]}", L::unreadable, 0},
      // Whitespace may follow the object; nothing else may.
      {"{\"posted_keys\": [\"A\"]}\n \t\r", L::ok, 1},
      {"{\"posted_keys\": [\"A\"]}x", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\"]}{}", L::unreadable, 0},
      // Not the program's own writing up to the cut: unreadable.
      {"{\"posted_keys\": [\"A\",  \"B", L::unreadable, 0},
      {"{\"posted_keys\":[\"A\", \"B", L::unreadable, 0},
      {"{\n  \"posted_keys\": [\"A\", \"B", L::unreadable, 0},
      {"{\"note\":1, \"posted_keys\": [\"A\", \"B", L::unreadable, 0},
      {"{\"posted_keys\": [\"\\u00E9\", \"B", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\", 1", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\"], \"note\": \"x", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\"],", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\"\n", L::unreadable, 0},
      {"{\"posted_keys\": [\"A\xFF", L::unreadable, 0},
      {"{\"note\": \"x", L::unreadable, 0},
      {"not json", L::unreadable, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Load loaded = load_text(dir.file("rows.csv.log"), c.bytes);
    EXPECT_EQ(loaded.outcome, c.outcome) << c.bytes;
    EXPECT_EQ(loaded.keys.size(), c.keys) << c.bytes;
    EXPECT_EQ(loaded.in_set, c.keys) << c.bytes;
  }
}

// A crash after a file grew but before its bytes reached the disk can leave
// a long run of NUL bytes, and a sparse file gigabytes of hole: the tail is
// found without reading the hole (not timed here: a benchmark's matter).
TEST(ProgressLogLoad, ASparseNulTailIsACutAndASparseFileAloneIsUnreadable) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  constexpr off_t four_gib = off_t{4} << 30;
  struct Case {
    std::string content;
    ProgressLog::Loaded outcome;
    std::size_t keys;
  };
  const std::vector<Case> cases = {
      {"", ProgressLog::Loaded::unreadable, 0},
      {"{\"posted_keys\": [\"A\", \"B\"]}", ProgressLog::Loaded::cut_short, 2},
      {"{\"posted_keys\": [\"A\", \"B", ProgressLog::Loaded::cut_short, 1},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    ASSERT_EQ(::truncate(path.c_str(), four_gib), 0);
    ProgressLog log(path);
    PostedKeys keys;
    EXPECT_EQ(log.load(&keys), c.outcome) << c.content;
    EXPECT_EQ(keys.size(), c.keys) << c.content;
  }
  // Data again after a hole: the hole is inside the file, and refused.
  write_file(path, "{\"posted_keys\": [\"A\"]}");
  ASSERT_EQ(::truncate(path.c_str(), four_gib), 0);
  {
    OpenFile file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(file.fd(), "x", 1, four_gib - 1), 1);
  }
  ProgressLog log(path);
  PostedKeys keys;
  EXPECT_EQ(log.load(&keys), ProgressLog::Loaded::unreadable);
}

TEST(ProgressLogLoad, OtherMembersComeBackWithTheirNumberText) {
  TempDir dir;
  Load loaded = load_text(dir.file("rows.csv.log"),
                          "{\"a\":1.10,\"posted_keys\":[\"k\"],\"b\":123456789012345678901234567890,"
                          "\"c\":[1E5,-0.0,{\"x\":2,\"y\":\"\\u00e9\"},18446744073709551615,-9223372036854775808]}");
  EXPECT_EQ(loaded.outcome, ProgressLog::Loaded::ok);
  EXPECT_EQ(loaded.text,
            "{\"a\": 1.10, \"posted_keys\": [\"k\"], \"b\": 123456789012345678901234567890, "
            "\"c\": [1E5, -0.0, {\"x\": 2, \"y\": \"\\u00e9\"}, 18446744073709551615, -9223372036854775808]}");
}

TEST(ProgressLogLoad, AMemberNamedTwiceKeepsItsLaterValueInItsFirstPlace) {
  TempDir dir;
  Load loaded = load_text(dir.file("rows.csv.log"),
                          "{\"a\": 1, \"posted_keys\": [\"x\"], \"a\": 2, \"posted_keys\": [\"y\", \"z\"]}");
  EXPECT_EQ(loaded.outcome, ProgressLog::Loaded::ok);
  EXPECT_EQ(loaded.text, "{\"a\": 2, \"posted_keys\": [\"y\", \"z\"]}");
  EXPECT_EQ(loaded.in_set, 2u);
}

// Only the last posted_keys counts: an earlier one that is not a list of
// strings does not make the log unreadable, and a later one that is not
// makes it unreadable, as a whole-document parse decides.
TEST(ProgressLogLoad, OnlyTheLastPostedKeysMustBeAListOfStrings) {
  struct Case {
    std::string bytes;
    ProgressLog::Loaded outcome;
    std::size_t keys;
  };
  using L = ProgressLog::Loaded;
  const std::vector<Case> cases = {
      {"{\"posted_keys\": 1.10, \"posted_keys\": [\"a\"]}", L::ok, 1},
      {"{\"posted_keys\": [\"a\", 1, [\"b\"]], \"posted_keys\": [\"c\", \"d\"]}", L::ok, 2},
      {"{\"posted_keys\": {\"x\": [1]}, \"n\": 2, \"posted_keys\": []}", L::ok, 0},
      {"{\"posted_keys\": [\"a\"], \"posted_keys\": [1]}", L::unreadable, 0},
      {"{\"posted_keys\": [\"a\"], \"posted_keys\": \"a\"}", L::unreadable, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Load loaded = load_text(dir.file("rows.csv.log"), c.bytes);
    EXPECT_EQ(loaded.outcome, c.outcome) << c.bytes;
    EXPECT_EQ(loaded.in_set, c.keys) << c.bytes;
  }
}

// After every batch the file holds exactly the log, whether the batch was
// appended in place or the file was rewritten because members follow the keys.
TEST(ProgressLogRecord, TheFileIsTheWholeLogAfterEveryBatch) {
  for (const std::string& start : {std::string("{\"posted_keys\": []}"),
                                   std::string("{\"note\": \"x\", \"posted_keys\": [\"K0\"]}"),
                                   std::string("{\"posted_keys\": [\"K0\"], \"after\": [1.10]}")}) {
    TempDir dir;
    const std::string path = dir.file("rows.csv.log");
    write_file(path, start);
    ProgressLog log(path);
    ASSERT_EQ(log.load(nullptr), ProgressLog::Loaded::ok);
    log.save();
    for (int batch = 1; batch <= 3; ++batch) {
      log.record_batch({"K" + std::to_string(batch) + "a", "caf\xC3\xA9" + std::to_string(batch)}, quiet);
      ASSERT_EQ(read_file(path), log.text()) << start << " batch " << batch;
    }
    EXPECT_EQ(log.key_count(), start.find("K0") == std::string::npos ? 6u : 7u);
  }
}

TEST(ProgressLogFiles, ALogThatCannotBeReadStopsWithStatusFourAndIsLeftAlone) {
  TempDir dir;
  const std::string folder = dir.file("a-folder.log");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string fifo = dir.file("a-fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, reason] : {std::pair{folder, std::string("Is a directory")},
                                     std::pair{fifo, std::string("not a regular file")}}) {
    ProgressLog log(path);
    try {
      log.load(nullptr);
      ADD_FAILURE() << path << " loaded";
    } catch (const RunExit& exit) {
      EXPECT_EQ(exit.status(), exit_status::log_write);
      EXPECT_NE(std::string(exit.what()).find(path + ": " + reason), std::string::npos) << exit.what();
    }
  }
  struct stat info {};
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(ProgressLogFiles, UnreadableContentIsKeptAsideUnderAFreeName) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  ProgressLog log(path);
  write_file(path, "first");
  EXPECT_EQ(log.keep_aside(), path + ".unreadable");
  std::remove(path.c_str());  // the log is replaced, never rewritten in place
  write_file(path, "second");
  EXPECT_EQ(log.keep_aside(), path + ".unreadable.1");
  log.save();
  EXPECT_EQ(read_file(path + ".unreadable"), "first");
  EXPECT_EQ(read_file(path + ".unreadable.1"), "second");
  EXPECT_EQ(read_file(path), "{\"posted_keys\": []}");
}

TEST(ProgressLogFiles, TheReplacementKeepsTheModeAndIgnoresWhatLiesAtTheOldTemporaryName) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  write_file(path, "{\"posted_keys\": []}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
  ProgressLog log(path);
  log.append_key("K1");
  log.save();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "{\"posted_keys\": [\"K1\"]}");
}

TEST(LogLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string path = dir.file("rows.csv.log");
  {
    LogLock first(path);
    try {
      LogLock second(path);
      ADD_FAILURE() << "two holders";
    } catch (const RunExit& exit) {
      EXPECT_EQ(exit.status(), exit_status::log_write);
      EXPECT_EQ(std::string(exit.what()), "Another run is using the progress log " + path + ".");
    }
  }
  LogLock again(path);
}

}  // namespace
}  // namespace lodestow
