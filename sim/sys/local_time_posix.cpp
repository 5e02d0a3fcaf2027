/*
 * Both conversions zero the result, then call the reentrant C function, whose null return becomes
 * false.
 */
#include "sim/sys/local_time.h"

namespace sim::sys {

bool LocalTime(std::time_t moment, std::tm& out) noexcept
{
    out = std::tm{};
    return localtime_r(&moment, &out) != nullptr;
}

bool UtcTime(std::time_t moment, std::tm& out) noexcept
{
    out = std::tm{};
    return gmtime_r(&moment, &out) != nullptr;
}

}  // namespace sim::sys
