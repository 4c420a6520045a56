#include "base/console_messages.h"

#include <fmt/color.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lodestow {
namespace {

LiveLine* live_line = nullptr;
bool results_on_stderr = false;
bool quiet = false;
std::string last_error;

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

void write_line(std::FILE* stream, std::string_view msg, const fmt::text_style* style) {
  if (live_line != nullptr) live_line->clear();
  if (style != nullptr && colour_wanted(stream)) {
    fmt::print(stream, *style, "{}", msg);
    std::fputc('\n', stream);
  } else {
    std::fwrite(msg.data(), 1, msg.size(), stream);
    std::fputc('\n', stream);
  }
  std::fflush(stream);
  if (live_line != nullptr) live_line->redraw();
}

}  // namespace

void print_error(std::string_view msg) {
  static const fmt::text_style red = fmt::fg(fmt::terminal_color::red);
  last_error.assign(msg);
  // Standard output is flushed first so that lines keep their order when merged.
  std::fflush(stdout);
  write_line(stderr, msg, &red);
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
  std::FILE* stream = results_stream();
  if (stream == stdout && !is_terminal(stdout) && is_terminal(stderr)) stream = stderr;
  if (stream == stderr) std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void send_results_to_stderr() { results_on_stderr = true; }

void set_quiet() { quiet = true; }

bool is_quiet() { return quiet; }

const std::string& last_error_line() { return last_error; }

bool stderr_can_redraw() { return is_terminal(stderr) && !dumb_terminal(); }

void set_live_line(LiveLine* line) { live_line = line; }

}  // namespace lodestow
