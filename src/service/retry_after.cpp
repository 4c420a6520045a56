#include "service/retry_after.h"

#include <array>
#include <climits>

#include "base/ascii_case.h"

namespace lodestow {
namespace {

using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 7> short_days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_days = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trimmed(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// Reads a date form from left to right; every step fails once one has.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // Any case, as for names: "gmt" is read as "GMT".
  bool literal(std::string_view expected) {
    if (!starts_with_ignoring_case(rest_, ascii_lower(expected))) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // Exactly count digits.
  bool number(int count, int& out) {
    if (rest_.size() < static_cast<std::size_t>(count)) return false;
    out = 0;
    for (int i = 0; i < count; ++i) {
      const char c = rest_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    rest_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }

  // One of names (any case); out is its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (starts_with_ignoring_case(rest_, ascii_lower(names[i]))) {
        rest_.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "08:49:37"; a leap second (60) is allowed.
  bool time_of_day(std::chrono::seconds& out) {
    int hour = 0, minute = 0, second = 0;
    if (!(number(2, hour) && literal(":") && number(2, minute) && literal(":") && number(2, second))) return false;
    if (hour > 23 || minute > 59 || second > 60) return false;
    out = std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::optional<sys_seconds> moment(int year, int month, int day, std::chrono::seconds time_of_day) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + time_of_day;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imf_fixdate(std::string_view text) {
  Reader r(text);
  int weekday = 0, day = 0, month = 0, year = 0;
  std::chrono::seconds time{};
  if (!(r.name(short_days, weekday) && r.literal(", ") && r.number(2, day) && r.literal(" ") &&
        r.name(months, month) && r.literal(" ") && r.number(4, year) && r.literal(" ") && r.time_of_day(time) &&
        r.literal(" GMT") && r.at_end())) {
    return std::nullopt;
  }
  return moment(year, month, day, time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a year that would be more than 50
// years ahead of now is the latest past year with those two digits.
std::optional<sys_seconds> rfc850_date(std::string_view text, std::chrono::system_clock::time_point now) {
  Reader r(text);
  int weekday = 0, day = 0, month = 0, two_digits = 0;
  std::chrono::seconds time{};
  if (!(r.name(long_days, weekday) && r.literal(", ") && r.number(2, day) && r.literal("-") &&
        r.name(months, month) && r.literal("-") && r.number(2, two_digits) && r.literal(" ") &&
        r.time_of_day(time) && r.literal(" GMT") && r.at_end())) {
    return std::nullopt;
  }
  const int this_year = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  const int year = this_year - this_year % 100 + two_digits;
  std::optional<sys_seconds> at = moment(year, month, day, time);
  if (at && *at > now + std::chrono::years(50)) at = moment(year - 100, month, day, time);
  return at;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctime_date(std::string_view text) {
  Reader r(text);
  int weekday = 0, day = 0, month = 0, year = 0;
  std::chrono::seconds time{};
  if (!(r.name(short_days, weekday) && r.literal(" ") && r.name(months, month) && r.literal(" ") &&
        (r.number(2, day) || (r.literal(" ") && r.number(1, day))) && r.literal(" ") && r.time_of_day(time) &&
        r.literal(" ") && r.number(4, year) && r.at_end())) {
    return std::nullopt;
  }
  return moment(year, month, day, time);
}

// 1*DIGIT; beyond a long, the largest long.
std::optional<long> delta_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(seconds, 10L, &seconds) || __builtin_add_overflow(seconds, c - '0', &seconds)) {
      seconds = LONG_MAX;
    }
  }
  return seconds;
}

}  // namespace

std::optional<long> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (auto seconds = delta_seconds(value)) return seconds;
  std::optional<sys_seconds> date = imf_fixdate(value);
  if (!date) date = rfc850_date(value, now);
  if (!date) date = asctime_date(value);
  if (!date) return std::nullopt;
  // In whole seconds: the clock's nanoseconds reach only to the year 2262,
  // and a date beyond it would wrap around to a wait of none.
  const sys_seconds now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (*date <= now_seconds) return 0;
  return static_cast<long>((*date - now_seconds).count());
}

}  // namespace lodestow
