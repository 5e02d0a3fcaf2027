// The calling thread's id as the system numbers its threads: the number a debugger, `top -H` or
// the task manager shows, so that a trace line can be matched to the thread that wrote it.
#pragma once

#include <cstdint>

namespace sim::sys {

uint64_t CurrentThreadId() noexcept;

}  // namespace sim::sys
