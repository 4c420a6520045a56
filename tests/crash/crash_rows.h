#pragma once
// The file the crash test uploads, and the keys the sandbox must end up with.
// In --keep-going modes a few rows carry a lot the sandbox refuses: at a
// batch's start, two side by side, near the end.
#include <cstddef>
#include <string>
#include <vector>

namespace lodestow::testing {

inline constexpr const char* crash_refused_lot = "BAD-LOT";

// rows rows of extended_id data; with_refused: the refused rows carry crash_refused_lot.
std::string crash_csv(std::size_t rows, bool with_refused);

// Every key of the file that the sandbox takes, in file order.
std::vector<std::string> crash_keys(std::size_t rows, bool without_refused);

}  // namespace lodestow::testing
