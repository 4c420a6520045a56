#include "service/console_messages.h"

#include <fmt/color.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>

namespace lodestow {
namespace {

LiveLine* live_line = nullptr;

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void write_line(std::FILE* stream, std::string_view msg, const fmt::text_style* style) {
  if (live_line != nullptr) live_line->clear();
  if (style != nullptr && is_terminal(stream)) {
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
  // Standard output is flushed first so that lines keep their order when merged.
  std::fflush(stdout);
  write_line(stderr, msg, &red);
}

void print_success(std::string_view msg) {
  static const fmt::text_style green = fmt::fg(fmt::terminal_color::green);
  write_line(stdout, msg, &green);
}

void print_line(std::string_view msg) { write_line(stdout, msg, nullptr); }

void print_notice(std::string_view msg) {
  std::fflush(stdout);
  write_line(stderr, msg, nullptr);
}

void print_prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void set_live_line(LiveLine* line) { live_line = line; }

}  // namespace lodestow
