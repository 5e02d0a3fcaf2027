// Heap allocations, counted by the bench binary's malloc (or by the preloaded counter library).
#pragma once

#include <cstdint>

namespace bench {

// malloc, calloc and realloc calls (operator new included) made by this thread so far, by the
// executable and by every shared library, since they all resolve to the executable's malloc.
uint64_t ThreadAllocations() noexcept;

// The same calls made by every thread of the process so far.
uint64_t TotalAllocations() noexcept;

}  // namespace bench
