// The stop of a long-running program: the Windows side. The console's control handler (Ctrl+C,
// Ctrl+Break, the console window closed) runs on a thread of its own, so it may take a lock and
// wake the waiter directly. Windows has no SIGPIPE: a write to a closed connection fails already.
#include "sim/sys/stop_signals.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim::sys {

namespace {

std::mutex g_mutex;
std::condition_variable g_requested;
unsigned g_requests = 0;
// Whether the program has stopped listening since (the StopSignals it had is gone).
bool g_finished = false;
std::condition_variable g_finishedChanged;

void Request()
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        ++g_requests;
    }
    g_requested.notify_all();
}

BOOL WINAPI OnControl(DWORD event)
{
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            Request();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // The system ends the process as soon as this returns (and after 5 s at the latest):
            // the stop is given the time it needs within that.
            Request();
            std::unique_lock<std::mutex> lock(g_mutex);
            g_finishedChanged.wait_for(lock, std::chrono::milliseconds(4500), [] { return g_finished; });
            return TRUE;
        }
        default:
            return FALSE;
    }
}

bool Take(std::unique_lock<std::mutex>& lock)
{
    if (g_requests == 0) return false;
    --g_requests;
    return true;
}

}  // namespace

StopSignals::StopSignals()
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_requests = 0;
        g_finished = false;
    }
    SetConsoleCtrlHandler(OnControl, TRUE);
}

StopSignals::~StopSignals()
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_finished = true;
    }
    g_finishedChanged.notify_all();
    SetConsoleCtrlHandler(OnControl, FALSE);
}

void StopSignals::Wait()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_requested.wait(lock, [] { return g_requests > 0; });
    Take(lock);
}

bool StopSignals::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_requested.wait_for(lock, timeout < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : timeout,
                              [] { return g_requests > 0; }))
        return false;
    return Take(lock);
}

void StopSignals::Notify() { Request(); }

BrokenPipeIgnored::BrokenPipeIgnored() = default;

BrokenPipeIgnored::~BrokenPipeIgnored() = default;

}  // namespace sim::sys
