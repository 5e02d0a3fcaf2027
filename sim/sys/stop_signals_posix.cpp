// The stop of a long-running program: the POSIX side. SIGINT and SIGTERM are caught by a handler
// that writes a byte to a pipe (the one thing a handler may safely do); Wait reads it.
#include "sim/sys/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sim::sys {
namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_previousInterrupt {};
struct sigaction g_previousTerminate {};
struct sigaction g_previousPipe {};

void OnStop(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request: the byte is not needed.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// Takes one request, waiting at most `timeoutMs` (-1: without end).
bool Take(int timeoutMs)
{
    pollfd readable{g_pipe[0], POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&readable, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;  // the stop itself may interrupt the wait
        if (ready <= 0) return false;
        char byte = 0;
        const ssize_t got = ::read(g_pipe[0], &byte, 1);
        if (got == 1) return true;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return false;
    }
}

}  // namespace

StopSignals::StopSignals()
{
    // Without its pipe the program could not be stopped but by force: that is no state to run in.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    struct sigaction action {};
    action.sa_handler = OnStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &g_previousInterrupt);
    ::sigaction(SIGTERM, &action, &g_previousTerminate);
}

StopSignals::~StopSignals()
{
    ::sigaction(SIGINT, &g_previousInterrupt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerminate, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::Wait() { Take(-1); }

bool StopSignals::WaitFor(std::chrono::milliseconds timeout)
{
    const auto count = timeout.count();
    return Take(count < 0 ? 0 : count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count));
}

void StopSignals::Notify() { OnStop(0); }

BrokenPipeIgnored::BrokenPipeIgnored()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_previousPipe);
}

BrokenPipeIgnored::~BrokenPipeIgnored() { ::sigaction(SIGPIPE, &g_previousPipe, nullptr); }

}  // namespace sim::sys
