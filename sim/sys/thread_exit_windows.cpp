#include "sim/sys/thread_exit.h"

#include <windows.h>

#include <new>

namespace sim::sys {

namespace {

constexpr unsigned kMaxHooks = 8;

struct ThreadHooks {
    ThreadExitHook hooks[kMaxHooks];
    unsigned count;
};

// A fiber-local slot's callback runs on the ending thread before the loader tells the DLLs of
// it, so the thread's thread_local storage (which MinGW keeps in the DLL's own emulated TLS and
// frees in that notification) is still there.
void WINAPI RunHooks(void* value) noexcept
{
    auto* mine = static_cast<ThreadHooks*>(value);
    if (!mine) return;
    while (mine->count > 0) mine->hooks[--mine->count]();
    delete mine;
}

DWORD Slot() noexcept
{
    static const DWORD slot = FlsAlloc(RunHooks);
    return slot;
}

}  // namespace

bool AtThreadExit(ThreadExitHook hook) noexcept
{
    const DWORD slot = Slot();
    if (slot == FLS_OUT_OF_INDEXES) return false;
    auto* mine = static_cast<ThreadHooks*>(FlsGetValue(slot));
    if (!mine) {
        mine = new (std::nothrow) ThreadHooks{};
        if (!mine || !FlsSetValue(slot, mine)) {
            delete mine;
            return false;
        }
    }
    if (mine->count == kMaxHooks) return false;
    mine->hooks[mine->count++] = hook;
    return true;
}

}  // namespace sim::sys
