// The library-wide total of live counted objects.
#include "framework/liveobjects.h"

namespace KoInternal {

CKoShardedCount& KoLiveObjectTotal() noexcept
{
    static CKoShardedCount s_total;
    return s_total;
}

}  // namespace KoInternal
