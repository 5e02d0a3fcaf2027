// How many files the process may have open: a server's connections are open files too.
#pragma once

#include <cstdint>

namespace sim::sys {

// Raises the soft limit on open files towards `wanted`, as far as the hard limit lets it (never
// lowering it); the soft limit afterwards.
uint64_t RaiseOpenFileLimit(uint64_t wanted);

}  // namespace sim::sys
