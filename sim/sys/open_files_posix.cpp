// The limit on open files: the POSIX side.
#include "sim/sys/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace sim::sys {

uint64_t RaiseOpenFileLimit(uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        // With a soft limit of 1024, a hard one of 4096 and 10000 wanted, this asks for 4096.
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted) : std::min<rlim_t>(wanted, limit.rlim_max);
        // A refused raise leaves `limit` as it was read, so the result is still the limit in
        // force.
        if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace sim::sys
