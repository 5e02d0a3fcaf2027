// The counting malloc as a library to preload into another program (the host's server): when the
// program exits, the number of allocations it made is written to the file that
// TALVIK_ALLOCATIONS_OUT names. Two runs that differ only in their number of requests give the
// allocations per request.
#include <cstdio>
#include <cstdlib>

#include "bench/allocationcounter.h"

namespace {

__attribute__((destructor)) void Report()
{
    const char* path = std::getenv("TALVIK_ALLOCATIONS_OUT");
    if (!path || !*path) return;
    const unsigned long long total = bench::TotalAllocations();
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%llu\n", total);
        std::fclose(f);
    }
}

}  // namespace
