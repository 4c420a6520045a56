#pragma once
// The width of the terminal standard error is shown on, for a line redrawn
// in place: a line wider than the terminal wraps, and the next redraw, which
// only returns to the start of the last screen line, leaves the rest behind.
// The width is read once and again after the terminal says it changed
// (SIGWINCH).
#include <cstddef>
#include <optional>

namespace lodestow {

// Installs the SIGWINCH handler; the width is then read afresh after a change.
void watch_terminal_width();

// Columns of standard error's terminal; absent when it is not a terminal or
// does not say.
std::optional<std::size_t> terminal_columns();

}  // namespace lodestow
