#pragma once
// The words of the batch loop's lines: waits, batch names, the place of a
// refused row in the file, the throttle time-out.
#include <chrono>
#include <string>
#include <string_view>

#include "upload/batch_part.h"

namespace lodestow {

// "2 s" for whole seconds (a Retry-After), else to a tenth: "0.6 s".
std::string wait_text(std::chrono::steady_clock::duration wait);

// "batch 3", or "batch 3, rows 2501-2750" for a part of it, in verbose lines.
std::string part_name(const BatchPart& part);

// Said once when the service refused a batch's content and the run stops.
inline constexpr std::string_view keep_going_hint =
    "--keep-going sets refused rows aside in a file and goes on with the rest.";

// The operator should not have to work out which row "Line 823 of the
// batch" is: "... (row 1823, line 1824 of data.csv)." names it in the file.
std::string with_place_in_file(std::string failure, const BatchPart& part, std::string_view answer,
                               std::string_view csv_name);

// "10 minutes", "90 seconds": the --throttle-timeout as given.
std::string duration_text(std::chrono::seconds duration);

}  // namespace lodestow
