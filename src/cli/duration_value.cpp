/*
 * Reads a whole number with an optional s, m or h suffix and converts it to seconds.
 */
#include "cli/duration_value.h"

#include <charconv>

namespace lodestow {
namespace {

// Longer than any outage a night's run should wait for.
constexpr long longest = 7L * 24 * 3600;

}  // namespace

std::optional<long> duration_seconds(std::string_view text) {
  long unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  // The first character must be a digit because from_chars would accept a minus sign.
  if (text.empty() || text.size() > 9 || text.front() < '0' || text.front() > '9') return std::nullopt;
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Dividing the limit avoids overflow in the product: for hours it is 604800 / 3600 = 168, so
  // "168h" passes and "169h" does not.
  if (value <= 0 || value > longest / unit) return std::nullopt;
  return value * unit;
}

}  // namespace lodestow
