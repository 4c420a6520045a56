#pragma once
// How many threads a piece of work that scales with the cores may use.

namespace lodestow {

// The cores this machine offers, at least 1 and at most at_most (also 1
// where the system cannot tell).
unsigned usable_cores(unsigned at_most);

}  // namespace lodestow
