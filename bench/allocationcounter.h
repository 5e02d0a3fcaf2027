// Heap allocations made by the calling thread, counted by the bench binary's malloc.
#pragma once

#include <cstdint>

namespace bench {

// malloc, calloc and realloc calls (operator new included) made by this thread so far, by the
// executable and by every shared library, since they all resolve to the executable's malloc.
uint64_t ThreadAllocations() noexcept;

}  // namespace bench
