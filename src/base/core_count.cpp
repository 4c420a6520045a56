/*
 * Limits the reported core count; at_most 0 counts as 1, as clamp needs.
 */
#include "base/core_count.h"

#include <algorithm>
#include <thread>

namespace lodestow {

unsigned usable_cores(unsigned at_most) {
  const unsigned cores = std::thread::hardware_concurrency();  // 0 when unknown
  return std::clamp(cores, 1U, std::max(at_most, 1U));
}

}  // namespace lodestow
