/*
 * Asks Win32 for the calling thread's id, widened to 64 bits.
 */
#include "sim/sys/thread_id.h"

#include <windows.h>

namespace sim::sys {

uint64_t CurrentThreadId() noexcept { return GetCurrentThreadId(); }

}  // namespace sim::sys
