// Work a thread leaves for its own end: a library's per-thread state handed back when the thread
// that used it ends. On Windows a thread_local object's destructor is no safe place for that (in a
// DLL it may run after the thread's other thread_local storage is gone), so a library registers
// the work here instead, and keeps its thread_local state trivially destructible.
#pragma once

namespace sim::sys {

using ThreadExitHook = void (*)() noexcept;

// Runs `hook` on the calling thread when it ends; hooks run last registered first. The thread_local
// variables of the library that registers are still there then: on Linux the hooks run as the C++
// runtime's thread_local destructors do, on Windows before the loader tells the DLLs of the end
// (MinGW frees a DLL's emulated thread_local storage only then; an executable's own may be gone
// already for a thread that std::thread started, so a hook of an executable reads none of its
// thread_local variables). A thread registers each hook once (it keeps a thread_local flag for
// that). False when the thread has no room left for another hook, or when it is already ending.
bool AtThreadExit(ThreadExitHook hook) noexcept;

}  // namespace sim::sys
