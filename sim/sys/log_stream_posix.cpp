// A log stream: the POSIX side. The descriptor does not block, and a writer waits in poll on it
// and on an eventfd that Interrupt signals, so no write ever sits in the kernel past a stop.
#include "sim/sys/log_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sim::sys {

const size_t LogStream::kAtomicBytes = PIPE_BUF;

struct LogStream::State {
    int fd = -1;
    bool owned = false;
    int wake = -1;
    std::atomic<bool> interrupted{false};

    ~State()
    {
        if (owned) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    // Waits until the stream takes bytes; false when it will not (an error, or interrupted and full).
    bool Writable() const
    {
        for (;;) {
            const bool hurry = interrupted.load();
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(fds, 2, hurry ? 0 : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (fds[0].revents & (POLLERR | POLLNVAL))) return false;
            if (fds[0].revents & (POLLOUT | POLLHUP)) return true;  // a hang-up shows in the write
            if (hurry) return false;
        }
    }
};

LogStream::LogStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}

LogStream::~LogStream() = default;

std::unique_ptr<LogStream> LogStream::Open(const std::string& target, std::string& error)
{
    auto state = std::make_unique<State>();
    state->fd = STDERR_FILENO;
    if (target != "-") {
        // Not blocking: opening a FIFO would otherwise wait for a reader, and a full one would
        // stall the writer inside a write that the stop cannot end.
        state->fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (state->fd < 0) {
            error = errno == ENXIO ? std::string("it is a FIFO that no process reads") : std::strerror(errno);
            return nullptr;
        }
        state->owned = true;
    }
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<LogStream>(new LogStream(std::move(state)));
}

bool LogStream::Write(const char* data, size_t size)
{
    State& s = *m_state;
    size_t at = 0;
    while (at < size) {
        if (!s.Writable()) return false;
        const size_t piece = size - at < kAtomicBytes ? size - at : kAtomicBytes;
        const ssize_t n = ::write(s.fd, data + at, piece);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;  // the reader went (EPIPE), the disk is full
        }
    }
    return true;
}

void LogStream::Interrupt()
{
    m_state->interrupted = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_state->wake, &one, sizeof one);
}

}  // namespace sim::sys
