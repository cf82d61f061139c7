/*
 * Converts the clock's time into eight 16-bit words, and such words back into Unix seconds. The
 * two functions share no state. The day of week and the milliseconds are written but not read
 * back, so the seconds are whole.
 */
#include "print/system_time.h"

#include <ctime>

#include "platform/byte_order.h"
#include "platform/clock.h"

namespace print {

void StoreSystemTimeNow(std::uint8_t* out) {
  const platform::WallTime now = platform::Clock().Now();
  const std::time_t t = static_cast<std::time_t>(now.seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The array order is the byte layout. tm counts years from 1900 and months from 0, hence the two
  // offsets.
  const int words[8] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday,
                        tm.tm_hour,        tm.tm_min,     tm.tm_sec,  now.milliseconds};
  for (int i = 0; i < 8; ++i)
    platform::StoreLe16(out + 2 * i, static_cast<std::uint16_t>(words[i]));
}

bool SystemTimeToUnix(const std::uint8_t* t, std::int64_t& seconds) {
  const int year = platform::LoadLe16(t), month = platform::LoadLe16(t + 2);
  const int day = platform::LoadLe16(t + 6), hour = platform::LoadLe16(t + 8);
  const int minute = platform::LoadLe16(t + 10), second = platform::LoadLe16(t + 12);
  // February has 29 here so that a leap day passes the range check; the leap test below then
  // refuses it in common years.
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      hour > 23 || minute > 59 || second > 59)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // Days from 1970-01-01 to the civil date (Hinnant's algorithm).
  const int y = year - (month <= 2 ? 1 : 0);
  // The year starts in March here, which puts the leap day last. For 1970-01-01, y is 1969, era 4,
  // yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace print
