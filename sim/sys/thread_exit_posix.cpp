#include "sim/sys/thread_exit.h"

namespace sim::sys {

namespace {

constexpr unsigned kMaxHooks = 8;

// The C++ runtime runs a thread_local object's destructor when its thread ends (glibc's
// __cxa_thread_atexit_impl), before the thread's storage goes.
struct ThreadHooks {
    ThreadExitHook hooks[kMaxHooks];
    unsigned count;
    bool ending;
    ~ThreadHooks()
    {
        ending = true;
        while (count > 0) hooks[--count]();
    }
};
thread_local ThreadHooks t_hooks{};

}  // namespace

bool AtThreadExit(ThreadExitHook hook) noexcept
{
    ThreadHooks& mine = t_hooks;
    if (mine.ending || mine.count == kMaxHooks) return false;
    mine.hooks[mine.count++] = hook;
    return true;
}

}  // namespace sim::sys
