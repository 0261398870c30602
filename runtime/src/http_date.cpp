/*
 * Formats a time as an HTTP date, such as "Thu, 01 Jan 1970 00:00:00 GMT", with fixed English
 * names that no locale changes. The time is split into whole days and seconds of the day; the days
 * give the date and the weekday.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "wem/runtime/http_server.hpp"

namespace wem::runtime {
namespace {

constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t seconds_per_day = 86400;

// The civil date (proleptic Gregorian) of a day count since 1970-01-01; done
// by hand because gmtime is not thread-safe and gmtime_r is not standard C.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead: with years starting in March, the leap day comes last and
  // month lengths follow one formula. Day 0 becomes 719468: era 4, year 369 of it, day 306, which
  // is 1 January, so the year is 369 + 1600 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string format_http_date(std::time_t seconds) {
  const std::int64_t total = static_cast<std::int64_t>(seconds);
  std::int64_t days = total / seconds_per_day;
  std::int64_t rest = total % seconds_per_day;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1, second
  // 86399.
  if (rest < 0) {
    rest += seconds_per_day;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  // Adding 11 is 4 for Thursday plus 7 to stay positive: day -1 gives 10 % 7 = 3, Wednesday.
  const std::int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                day_names[static_cast<std::size_t>(weekday)].data(), day,
                month_names[month - 1].data(), static_cast<long long>(year),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buffer;
}

}  // namespace wem::runtime
