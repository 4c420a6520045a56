#include "base/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

namespace lodestow {
namespace {

volatile std::sig_atomic_t resized = 1;  // read at the first call

extern "C" void on_resize(int) { resized = 1; }

std::optional<std::size_t> read_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

}  // namespace

void watch_terminal_width() {
  struct sigaction action {};
  action.sa_handler = on_resize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a resize must not interrupt a read or a write
  sigaction(SIGWINCH, &action, nullptr);
}

std::optional<std::size_t> terminal_columns() {
  static std::optional<std::size_t> columns;
  if (resized != 0) {
    resized = 0;
    columns = read_columns();
  }
  return columns;
}

}  // namespace lodestow
