#include "sim/sys/local_time.h"

namespace sim::sys {

bool LocalTime(std::time_t moment, std::tm& out) noexcept
{
    out = std::tm{};
    // The C runtime's own per-call form; it answers an error code, not a pointer.
    if (localtime_s(&out, &moment) != 0) {
        out = std::tm{};
        return false;
    }
    return true;
}

bool UtcTime(std::time_t moment, std::tm& out) noexcept
{
    out = std::tm{};
    if (gmtime_s(&out, &moment) != 0) {
        out = std::tm{};
        return false;
    }
    return true;
}

}  // namespace sim::sys
