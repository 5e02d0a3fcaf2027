// The stop of a long-running program: the requests to stop that the system sends (Ctrl+C, a
// service manager's stop) caught while a StopSignals lives, and a closed connection's broken pipe
// turned into an error of the write instead of the end of the process.
#pragma once

#include <chrono>

namespace sim::sys {

// While it lives, an interrupt (Ctrl+C) or a termination request no longer ends the process: it
// is remembered until Wait takes it. One at a time per process; the earlier handling comes back
// when it ends.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks until a stop was requested (by the system or by Notify) and takes the request.
    void Wait();
    // The same, giving up after `timeout`: false when no request came.
    bool WaitFor(std::chrono::milliseconds timeout);
    // A stop requested from within the program, from any thread.
    void Notify();
};

// While it lives, a write to a connection that the peer closed fails with an error instead of
// ending the process. The earlier handling comes back when it ends.
class BrokenPipeIgnored {
public:
    BrokenPipeIgnored();
    ~BrokenPipeIgnored();
    BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
    BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;
};

}  // namespace sim::sys
