#pragma once
// The 16-byte system time the printer's peers exchange (eight little-endian u16: year, month,
// day of week, day, hour, minute, second, milliseconds; universal time).

#include <cstdint>

namespace print {

inline constexpr int kSystemTimeBytes = 16;

// The clock's current universal time into out[0..15].
void StoreSystemTimeNow(std::uint8_t* out);

// The time as seconds since 1970; false for a date that no clock can be set to.
bool SystemTimeToUnix(const std::uint8_t* system_time, std::int64_t& seconds);

}  // namespace print
