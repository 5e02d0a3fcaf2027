// The limit on open files: the Windows side. A socket is a kernel handle, and handles have no
// per-process limit to raise: whatever is wanted is there.
#include "sim/sys/open_files.h"

namespace sim::sys {

uint64_t RaiseOpenFileLimit(uint64_t) { return UINT64_MAX; }

}  // namespace sim::sys
