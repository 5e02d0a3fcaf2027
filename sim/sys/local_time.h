// Local time (and UTC) of a moment, read safely from any thread (the C library's localtime shares one buffer).
#pragma once

#include <ctime>

namespace sim::sys {

// The broken-down local time of `moment`; false (and `out` zeroed) when the system cannot say it.
bool LocalTime(std::time_t moment, std::tm& out) noexcept;
// The same in UTC.
bool UtcTime(std::time_t moment, std::tm& out) noexcept;

}  // namespace sim::sys
