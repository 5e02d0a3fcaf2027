// The library-wide total of live counted objects.
#include "framework/liveobjects.h"

namespace KoInternal {

std::atomic<int64_t>& KoLiveObjectTotal() noexcept
{
    static std::atomic<int64_t> s_total{0};
    return s_total;
}

}  // namespace KoInternal
