/*
 * Puts the program's messages on standard output or standard error, with optional colour and UTC
 * stamps. Whole lines pass through write_line, which writes out waiting listed errors, clears the
 * live line, writes, flushes and redraws. list_error instead gathers lines in a shared buffer,
 * unless a live line is registered. The settings are file-level variables, so a setter affects
 * only what is shown after it is called.
 */
#include "base/console_messages.h"

#include <fmt/color.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lodestow {
namespace {

// Borrowed, not owned: it must stay alive until set_live_line is given another pointer or null,
// because write_line calls through it.
LiveLine* live_line = nullptr;
bool results_on_stderr = false;
bool quiet = false;
bool timestamps = false;
std::string last_error;

// Listed error lines wait here, whole, until this much has gathered.
constexpr std::size_t listed_block_bytes = 64 * 1024;
std::string listed;
bool listed_in_colour = false;  // decided when the block starts

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

bool colour_wanted(std::FILE* stream) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  return !dumb_terminal() && is_terminal(stream);
}

std::FILE* results_stream() { return results_on_stderr ? stderr : stdout; }

void write_stamp(std::FILE* stream) {
  char stamp[stamp_capacity];
  std::fwrite(stamp, 1, line_stamp_into(stamp), stream);
}

// One line of a message; a message holding line ends is several lines, each
// stamped of its own.
void write_one_line(std::FILE* stream, std::string_view line, const fmt::text_style* style) {
  write_stamp(stream);
  if (style != nullptr) {
    fmt::print(stream, *style, "{}", line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stream);
  }
  std::fputc('\n', stream);
}

void write_line(std::FILE* stream, std::string_view msg, const fmt::text_style* style) {
  // Listed errors were said earlier, so they go out before this line and before the live line is
  // touched.
  flush_listed_errors();
  if (live_line != nullptr) live_line->clear();
  if (style != nullptr && !colour_wanted(stream)) style = nullptr;
  if (!timestamps) {
    write_one_line(stream, msg, style);
  } else {
    for (;;) {
      // With "a\nb", end is 1: "a" is written, two bytes are dropped, and "b" follows with end at
      // npos, where substr takes the rest. A message ending in a line end gives a last, empty
      // stamped line.
      const std::size_t end = msg.find('\n');
      write_one_line(stream, msg.substr(0, end), style);
      if (end == std::string_view::npos) break;
      msg.remove_prefix(end + 1);
    }
  }
  std::fflush(stream);
  if (live_line != nullptr) live_line->redraw();
}

const fmt::text_style& error_style() {
  static const fmt::text_style red = fmt::fg(fmt::terminal_color::red);
  return red;
}

}  // namespace

void print_error(std::string_view msg) {
  last_error.assign(msg);
  // Standard output is flushed first so that lines keep their order when merged.
  std::fflush(stdout);
  write_line(stderr, msg, &error_style());
}

void list_error(std::string_view msg) {
  // A live line has to be cleared and redrawn around each line, which print_error does and
  // flush_listed_errors does not, so nothing is buffered while one is registered.
  if (live_line != nullptr) {
    print_error(msg);
    return;
  }
  last_error.assign(msg);
  if (listed.empty()) {
    std::fflush(stdout);  // lines written before keep their place
    // Asked once for each block, so the environment and the terminal are not queried again for
    // every line.
    listed_in_colour = colour_wanted(stderr);
    // The size is checked only after a line is added, so a block may pass 65536 bytes; the extra
    // 4096 leave room for that last line without growing the string.
    listed.reserve(listed_block_bytes + 4096);
  }
  char stamp[stamp_capacity];
  listed.append(stamp, line_stamp_into(stamp));
  if (listed_in_colour) {
    listed += fmt::format(error_style(), "{}", msg);
  } else {
    listed.append(msg);
  }
  listed.push_back('\n');
  if (listed.size() >= listed_block_bytes) flush_listed_errors();
}

void flush_listed_errors() {
  // write_line calls this for every line, so the empty case returns without a flush. Clearing at
  // the end makes the next list_error start a new block.
  if (listed.empty()) return;
  std::fwrite(listed.data(), 1, listed.size(), stderr);
  std::fflush(stderr);
  listed.clear();
}

void print_success(std::string_view msg) {
  static const fmt::text_style green = fmt::fg(fmt::terminal_color::green);
  write_line(results_stream(), msg, &green);
}

void print_line(std::string_view msg) { write_line(results_stream(), msg, nullptr); }

void print_notice(std::string_view msg) {
  std::fflush(stdout);
  write_line(stderr, msg, nullptr);
}

void print_prompt(std::string_view text) {
  flush_listed_errors();
  std::FILE* stream = results_stream();
  if (stream == stdout && !is_terminal(stdout) && is_terminal(stderr)) stream = stderr;
  if (stream == stderr) std::fflush(stdout);
  // A prompt left without an answer is ended by a bare line end: no stamp for it.
  if (!text.starts_with('\n')) write_stamp(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void send_results_to_stderr() { results_on_stderr = true; }

bool results_go_to_stderr() { return results_on_stderr; }

void set_quiet() { quiet = true; }

bool is_quiet() { return quiet; }

void set_timestamps() { timestamps = true; }

// Needs stamp_capacity bytes at out even though fewer are used. The text and its second are kept
// between calls, so within one second a call costs only a clock read and a copy.
std::size_t line_stamp_into(char* out) noexcept {
  if (!timestamps) return 0;
  // Lines come by the million: the text is made again only when the second changes.
  static std::time_t stamped_second = -1;
  static char stamped[stamp_capacity];
  static std::size_t stamped_size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != stamped_second) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 give "2025-01".
    const int size = std::snprintf(stamped, sizeof stamped, "%04d-%02d-%02dT%02d:%02d:%02dZ ", utc.tm_year + 1900,
                                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    stamped_size = size > 0 ? static_cast<std::size_t>(size) : 0;
    stamped_second = now;
  }
  // No terminating null is copied, so callers must go by the returned length: 21 for a four-digit
  // year.
  std::memcpy(out, stamped, stamped_size);
  return stamped_size;
}

std::string line_stamp() {
  char stamp[stamp_capacity];
  return std::string(stamp, line_stamp_into(stamp));
}

// Unlike the line stamp, this has no trailing space and does not depend on the timestamps setting.
std::string utc_rfc3339(long long seconds_since_epoch) {
  const auto when = static_cast<std::time_t>(seconds_since_epoch);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// list_error sets this too, even while its line still waits in the buffer. The reference follows
// later errors, so copy the string to keep one.
const std::string& last_error_line() { return last_error; }

bool stderr_can_redraw() { return is_terminal(stderr) && !dumb_terminal(); }

void set_live_line(LiveLine* line) { live_line = line; }

}  // namespace lodestow
